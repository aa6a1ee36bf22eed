// A double-array trie keyed by byte strings, with an int value per key.
//
// Nodes are indexes; 0 is the root. The child of node s along byte c is
// t = base[s] + c when check[t] == s. Inserting a byte that collides with
// another node's child moves the children of s to a free base. Not thread-safe
// for writes; any number of readers may share a trie nobody writes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"

namespace zelk::vesk {

class DoubleArrayTrie {
 public:
  DoubleArrayTrie();

  // The value stored for key; an error when no key ends there.
  Expected<int> Lookup(std::string_view key) const;
  // Stores value under key, replacing an earlier value. The empty key is refused.
  Status Insert(std::string_view key, int value);
  // Removes key; an error when the trie does not hold it.
  Status Delete(std::string_view key);

  struct WalkResult {
    int node;  // where the walk ended or stopped
    bool ok;   // false when a byte had no edge
  };
  // Follows bytes from node.
  WalkResult Walk(int node, std::string_view bytes) const;
  // One step; -1 when the byte has no edge.
  int Child(int node, unsigned char c) const {
    std::int64_t t = static_cast<std::int64_t>(base_[node]) + c;
    return t < static_cast<std::int64_t>(check_.size()) && check_[t] == node ? static_cast<int>(t) : -1;
  }
  // The value of the key that ends at node; an error when none does.
  Expected<int> Value(int node) const;
  bool HasValue(int node) const { return value_[node] >= 0; }
  int RawValue(int node) const { return value_[node]; }  // -1 when none

 private:
  static constexpr int kFree = -1;
  void Grow(std::size_t size);
  std::vector<unsigned char> Children(int node) const;
  int FindBase(const std::vector<unsigned char>& codes);
  // Moves the children of node to a base where they and extra all fit.
  void Relocate(int node, unsigned char extra);
  bool HasChildren(int node) const;

  std::vector<int> base_;
  std::vector<int> check_;  // parent of each used node, kFree when unused
  std::vector<int> value_;  // -1 when no key ends at the node
  // Free slots form a doubly linked ring through these (meaningful for free
  // slots only), with a sentinel at index 0 of the ring arrays, so a search
  // for a base visits free slots only.
  std::vector<int> nextFree_;
  std::vector<int> prevFree_;
  void Occupy(std::size_t slot);
  void Release(std::size_t slot);
};

}  // namespace zelk::vesk
