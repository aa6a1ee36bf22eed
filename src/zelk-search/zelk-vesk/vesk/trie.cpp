/*
 * Stores byte-string keys in parallel arrays, where a child sits at its parent's base plus the
 * byte, and unused slots are chained in a ring. Insert walks down from the root and takes a slot
 * per missing byte; when that slot belongs to another node, FindBase looks for room and Relocate
 * moves the siblings there. Delete clears the value and hands dead nodes back to the ring from the
 * leaf upwards. Since Insert may move nodes and Delete may free them, a node index obtained from
 * Walk holds only until the next write.
 */
#include "zelk-search/zelk-vesk/vesk/trie.h"

#include <algorithm>

namespace zelk::vesk {

// The root (slot 0) is never free, so index 0 of the ring arrays serves as
// the ring's sentinel.
DoubleArrayTrie::DoubleArrayTrie() {
  base_.assign(1, 1);
  check_.assign(1, 0);  // the root is its own parent
  value_.assign(1, -1);
  nextFree_.assign(1, 0);
  prevFree_.assign(1, 0);
  Grow(512);
}

// Never shrinks. New slots join the ring in rising order behind the existing free ones, and
// FindBase counts on that when it resumes at the old size.
void DoubleArrayTrie::Grow(std::size_t size) {
  std::size_t old = check_.size();
  if (size <= old) return;
  base_.resize(size, 0);
  check_.resize(size, kFree);
  value_.resize(size, -1);
  nextFree_.resize(size, 0);
  prevFree_.resize(size, 0);
  for (std::size_t i = old; i < size; ++i) {  // append to the ring's tail
    int tail = prevFree_[0];
    nextFree_[tail] = static_cast<int>(i);
    prevFree_[i] = tail;
    nextFree_[i] = 0;
    prevFree_[0] = static_cast<int>(i);
  }
}

// Takes the slot out of the ring but leaves check_ alone; the caller must set the parent next, or
// the slot still reads as free.
void DoubleArrayTrie::Occupy(std::size_t slot) {
  nextFree_[prevFree_[slot]] = nextFree_[slot];
  prevFree_[nextFree_[slot]] = prevFree_[slot];
}

void DoubleArrayTrie::Release(std::size_t slot) {
  check_[slot] = kFree;
  base_[slot] = 0;
  value_[slot] = -1;
  // The slot goes to the front of the ring, so it is tried first by the next search. With an empty
  // ring head is 0, and the same four writes make the slot both head and tail.
  int head = nextFree_[0];
  nextFree_[slot] = head;
  prevFree_[slot] = 0;
  prevFree_[head] = static_cast<int>(slot);
  nextFree_[0] = static_cast<int>(slot);
}

std::vector<unsigned char> DoubleArrayTrie::Children(int node) const {
  std::vector<unsigned char> codes;
  for (int c = 0; c < 256; ++c) {
    if (Child(node, static_cast<unsigned char>(c)) >= 0) codes.push_back(static_cast<unsigned char>(c));
  }
  return codes;
}

bool DoubleArrayTrie::HasChildren(int node) const {
  for (int c = 0; c < 256; ++c) {
    if (Child(node, static_cast<unsigned char>(c)) >= 0) return true;
  }
  return false;
}

int DoubleArrayTrie::FindBase(const std::vector<unsigned char>& codes) {
  // codes is sorted and not empty. Try bases that put the first code on a
  // free slot, visiting free slots only.
  for (int p = nextFree_[0];; p = nextFree_[p]) {
    if (p == 0) {  // ring exhausted: add room and go on with the new slots
      std::size_t old = check_.size();
      Grow(old * 2);
      p = static_cast<int>(old);
    }
    int b = p - codes.front();
    // A base of at least 1 keeps children off slot 0, the root. With 'a' (97) as first code, slots
    // up to 97 are passed over and slot 98 gives base 1.
    if (b < 1) continue;
    bool fits = true;
    for (unsigned char c : codes) {
      std::size_t t = static_cast<std::size_t>(b) + c;
      if (t >= check_.size()) Grow(std::max(check_.size() * 2, t + 1));
      if (check_[t] != kFree) {
        fits = false;
        break;
      }
    }
    if (fits) return b;
  }
}

void DoubleArrayTrie::Relocate(int node, unsigned char extra) {
  std::vector<unsigned char> codes = Children(node);
  std::vector<unsigned char> all = codes;
  all.push_back(extra);
  std::sort(all.begin(), all.end());
  // The old children still hold their slots during the search, so the new places cannot overlap
  // them and the moves below overwrite nothing.
  int newBase = FindBase(all);
  int oldBase = base_[node];
  for (unsigned char c : codes) {
    int from = oldBase + c, to = newBase + c;
    Occupy(static_cast<std::size_t>(to));
    base_[to] = base_[from];
    value_[to] = value_[from];
    check_[to] = node;
    // The grandchildren now hang below the new slot.
    for (unsigned char g : Children(from)) check_[base_[from] + g] = to;
    // Release resets the base of the old slot, so the grandchildren have to be re-parented before
    // it.
    Release(static_cast<std::size_t>(from));
  }
  base_[node] = newBase;
}

Status DoubleArrayTrie::Insert(std::string_view key, int value) {
  if (key.empty()) return Fail("trie: empty key");
  if (value < 0) return Fail("trie: negative value");
  int s = 0;
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    int t = Child(s, c);
    if (t < 0) {
      std::size_t slot = static_cast<std::size_t>(base_[s]) + c;
      if (slot >= check_.size()) Grow(std::max(check_.size() * 2, slot + 1));
      // Example: in a new trie "ab" takes slots 98 and 99. Inserting "b" then wants 1 + 98 = 99,
      // which is taken, so the root moves to base 3: "a" goes to slot 100 and "b" gets 101. Node s
      // itself stays put, as Relocate moves just its children.
      if (check_[slot] != kFree || slot == 0) {
        Relocate(s, c);
        slot = static_cast<std::size_t>(base_[s]) + c;
      }
      t = static_cast<int>(slot);
      Occupy(slot);
      check_[t] = s;
      // A new leaf starts with base 1 without reserving anything; its first child may well collide
      // and be relocated.
      base_[t] = 1;
      value_[t] = -1;
    }
    s = t;
  }
  value_[s] = value;
  return {};
}

DoubleArrayTrie::WalkResult DoubleArrayTrie::Walk(int node, std::string_view bytes) const {
  for (char ch : bytes) {
    int t = Child(node, static_cast<unsigned char>(ch));
    if (t < 0) return {node, false};
    node = t;
  }
  return {node, true};
}

Expected<int> DoubleArrayTrie::Value(int node) const {
  if (node < 0 || static_cast<std::size_t>(node) >= value_.size() || check_[node] == kFree || value_[node] < 0) {
    return Fail("trie: no key ends at this node");
  }
  return value_[node];
}

Expected<int> DoubleArrayTrie::Lookup(std::string_view key) const {
  WalkResult w = Walk(0, key);
  if (!w.ok) return Fail("trie: key not found");
  return Value(w.node);
}

Status DoubleArrayTrie::Delete(std::string_view key) {
  WalkResult w = Walk(0, key);
  if (!w.ok || key.empty() || value_[w.node] < 0) return Fail("trie: key not found");
  int s = w.node;
  value_[s] = -1;
  // Free the nodes that now lead nowhere, so the key no longer reads as a prefix.
  while (s != 0 && value_[s] < 0 && !HasChildren(s)) {
    // The parent has to be read before Release wipes check_. The climb ends at the root or at a
    // node with a value or another child: deleting "abc" while "ab" is stored frees one node.
    int parent = check_[s];
    Release(static_cast<std::size_t>(s));
    s = parent;
  }
  return {};
}

}  // namespace zelk::vesk
