// The segmenter's word dictionary: a double-array trie from a word's bytes to
// its entry, the entries in insertion order, and the running totals.
//
// Entries are only appended (removal unlinks the key), and their addresses
// stay fixed, so segments may point at them. Written while loading, then only
// read; concurrent reads are safe, writes during reads are not.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"
#include "zelk-search/zelk-vesk/vesk/trie.h"

namespace zelk::vesk {

// One text element (UTF-8 bytes).
using Text = std::string;

struct Token;

struct Segment {
  int start = 0;  // byte offsets of the word in the segmented text
  int end = 0;
  int Position = 0;
  const Token* token = nullptr;

  int Start() const { return start; }
  int End() const { return end; }
  const Token* GetToken() const { return token; }
};

struct Token {
  std::vector<std::string> text;  // the word divided into text elements
  double freq = 0;
  std::string pos;                // part of speech
  float distance = 0;             // path cost of the word
  std::vector<Segment> segments;  // sub-words for search output

  std::string Text() const;  // the elements joined
  double Freq() const { return freq; }
  const std::string& Pos() const { return pos; }
  const std::vector<Segment>& Segments() const { return segments; }
  bool Equals(std::string_view s) const;
};

std::string Join(const std::vector<std::string>& elements);

struct FindResult {
  double freq = 0;
  std::string_view pos;
  bool found = false;
};

class Dictionary {
 public:
  Dictionary() = default;
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  // Found is true for a stored word (with its frequency) and for a proper
  // prefix of one (frequency 0); the empty word is not found.
  FindResult Find(std::string_view word) const;

  struct ValueResult {
    int value = 0;
    int node = 0;
    Status err;
  };
  ValueResult Value(std::string_view word) const;

  // Entries whose key is elements[0..k) for some k, shortest first, at most
  // maxTokenLen of them.
  std::vector<const Token*> LookupTokens(const std::vector<std::string_view>& elements, std::size_t from,
                                         std::size_t to) const;
  // The same into a buffer the caller reuses (cleared first).
  void LookupTokens(const std::vector<std::string_view>& elements, std::size_t from, std::size_t to,
                    std::vector<const Token*>& out) const;

  // The first entry of a word wins; adding it again changes nothing.
  Status AddToken(Token token);
  Status RemoveToken(const Token& token);

  int MaxTokenLen() const { return maxTokenLen_; }
  int NumTokens() const { return static_cast<int>(tokens_.size()); }
  double TotalFreq() const { return totalFreq_; }
  const DoubleArrayTrie& trie() const { return trie_; }
  const Token& TokenAt(int i) const { return tokens_[static_cast<std::size_t>(i)]; }
  std::deque<Token>& MutableTokens() { return tokens_; }
  // Storage for the single-element pseudo-entries that sub-words point at.
  std::deque<Token>& PseudoTokens() { return pseudo_; }

 private:
  DoubleArrayTrie trie_;
  int maxTokenLen_ = 0;
  std::deque<Token> tokens_;
  double totalFreq_ = 0;
  std::deque<Token> pseudo_;
};

}  // namespace zelk::vesk
