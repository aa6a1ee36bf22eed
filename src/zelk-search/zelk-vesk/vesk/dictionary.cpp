/*
 * Keeps words in a list of entries and finds them through a trie that maps a word's joined bytes
 * to its index in that list. Adding a word writes the key and then the entry, and the two must
 * stay in step. Lookups walk the trie from the root and follow the stored index back to the entry.
 */
#include "zelk-search/zelk-vesk/vesk/dictionary.h"

namespace zelk::vesk {

std::string Join(const std::vector<std::string>& elements) {
  std::size_t n = 0;
  for (const auto& e : elements) n += e.size();
  std::string s;
  s.reserve(n);
  for (const auto& e : elements) s += e;
  return s;
}

std::string Token::Text() const {
  return text.size() == 1 ? text[0] : Join(text);
}

bool Token::Equals(std::string_view s) const {
  std::size_t n = 0;
  for (const auto& e : text) n += e.size();
  // Equal total lengths keep every compare below within s.
  if (n != s.size()) return false;
  std::size_t at = 0;
  for (const auto& e : text) {
    if (s.compare(at, e.size(), e) != 0) return false;
    at += e.size();
  }
  return true;
}

FindResult Dictionary::Find(std::string_view word) const {
  auto w = trie_.Walk(0, word);
  // The empty word never leaves the root, node 0.
  if (!w.ok || w.node == 0) return {};
  int v = trie_.RawValue(w.node);
  if (v >= 0) {
    const Token& t = tokens_[static_cast<std::size_t>(v)];
    return {t.freq, t.pos, true};
  }
  return {0, {}, true};
}

Dictionary::ValueResult Dictionary::Value(std::string_view word) const {
  auto w = trie_.Walk(0, word);
  if (!w.ok) return {0, w.node, Fail("trie: key not found")};
  auto v = trie_.Value(w.node);
  if (!v) return {0, w.node, std::unexpected(v.error())};
  return {*v, w.node, {}};
}

std::vector<const Token*> Dictionary::LookupTokens(const std::vector<std::string_view>& elements, std::size_t from,
                                                   std::size_t to) const {
  std::vector<const Token*> out;
  LookupTokens(elements, from, to, out);
  return out;
}

void Dictionary::LookupTokens(const std::vector<std::string_view>& elements, std::size_t from, std::size_t to,
                              std::vector<const Token*>& out) const {
  out.clear();
  // The node carries over, so each element extends the key built so far.
  int node = 0;
  for (std::size_t i = from; i < to && out.size() < static_cast<std::size_t>(maxTokenLen_); ++i) {
    auto w = trie_.Walk(node, elements[i]);
    if (!w.ok) break;
    node = w.node;
    int v = trie_.RawValue(node);
    if (v >= 0) out.push_back(&tokens_[static_cast<std::size_t>(v)]);
  }
}

Status Dictionary::AddToken(Token token) {
  std::string key = Join(token.text);
  if (trie_.Lookup(key)) return {};
  // The key's value must be the position push_back is about to fill. A failed insert returns
  // before the totals change.
  if (auto st = trie_.Insert(key, NumTokens()); !st) return st;
  totalFreq_ += token.freq;
  maxTokenLen_ = std::max(maxTokenLen_, static_cast<int>(token.text.size()));
  tokens_.push_back(std::move(token));
  return {};
}

Status Dictionary::RemoveToken(const Token& token) {
  // The entry, its index and its share of the total frequency remain, so the indexes held by other
  // keys stay right.
  return trie_.Delete(Join(token.text));
}

}  // namespace zelk::vesk
