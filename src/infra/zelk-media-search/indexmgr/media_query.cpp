// The boosted media query: four cases chosen by the shape of the text.
#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "zelk-search/veskanalysis/unicode_analyzers.h"
#include "zelk-search/zelk-vesk/hmm/utf8.h"

namespace zelk::indexmgr {
namespace {

using K = QueryNode::Kind;

// Longer texts are cut to this many words: each word adds seven clauses.
constexpr std::size_t kMaxWords = 32;

bool IsSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A word of the text that a title would give no term for ("&", "-", "|"):
// titles lose such characters when indexed, so a search must not require them.
bool NoTitleTerm(std::string_view word) {
  static const auto titles = veskanalysis::BuiltinTokenizer("unicode-titles");
  return titles->Tokenize(word).empty();
}

std::vector<std::string> Words(std::string_view q) {
  std::vector<std::string> out;
  std::string word;
  auto add = [&] {
    if (!word.empty() && !NoTitleTerm(word)) out.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < q.size();) {
    auto r = hmm::DecodeRune(q, i);
    if (IsSpace(r.cp)) {
      add();
    } else {
      word.append(q.substr(i, r.len));
    }
    i += r.len;
  }
  add();
  if (out.size() > kMaxWords) out.resize(kMaxWords);
  return out;
}

// Two letters are too short a prefix to look up in every field, but typed
// alone they may be the pinyin initials of a two-character title ("wg"):
// they reach the initials only. Longer text reaches them through the prefix
// on "_all".
bool TwoLetters(std::string_view q) {
  return q.size() == 2 && std::all_of(q.begin(), q.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

std::optional<QueryNode> BuildMediaQuery(std::string_view q, std::size_t chars) {
  const std::string text(q);
  if (chars == 1) {
    std::string pattern = EscapeWildcard(text);
    std::replace(pattern.begin(), pattern.end(), ' ', '*');
    return QueryNode::Any({
        QueryNode::Leaf(K::Term, "name", text, 30),
        QueryNode::Leaf(K::Prefix, "name", text, 20),
        QueryNode::Leaf(K::MatchPhrase, "name", text, 15),
        QueryNode::Leaf(K::Match, "name", text, 10),
        QueryNode::Leaf(K::Wildcard, "name", "*" + pattern + "*", 1),
    });
  }
  if (q.empty()) return std::nullopt;
  const bool digit = q.find_first_of("0123456789") != std::string_view::npos;
  const bool wide = std::any_of(q.begin(), q.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (digit && wide) {
    return QueryNode::Any({
        QueryNode::Leaf(K::MatchPhrase, "name", text, 50),
        QueryNode::Leaf(K::Term, "name", text, 30),
        QueryNode::Leaf(K::Prefix, "name", text, 20),
        QueryNode::Leaf(K::Match, "name", text, 5),
    });
  }
  if (q.find(' ') != std::string_view::npos) {
    std::vector<QueryNode> perWord;
    for (const std::string& w : Words(q)) {
      std::vector<QueryNode> clauses = {
          QueryNode::Leaf(K::Term, "id", w, 12),          QueryNode::Leaf(K::Prefix, "name", w, 20),
          QueryNode::Leaf(K::Term, "name", w, 7),         QueryNode::Leaf(K::MatchPhrase, "name", w, 5),
          QueryNode::Leaf(K::Match, "name", w, 2),        QueryNode::Leaf(K::Match, "desc", w, 0.5),
      };
      if (w.size() > 2) clauses.push_back(QueryNode::Leaf(K::Wildcard, "", EscapeWildcard(w) + "*", 0.3));
      perWord.push_back(QueryNode::Any(std::move(clauses)));
    }
    if (perWord.empty()) return std::nullopt;
    return QueryNode::All(std::move(perWord));
  }
  std::vector<QueryNode> clauses = {
      QueryNode::Leaf(K::Term, "id", text, 12),        QueryNode::Leaf(K::Prefix, "name", text, 100),
      QueryNode::Leaf(K::Term, "name", text, 50),      QueryNode::Leaf(K::MatchPhrase, "name", text, 20),
      QueryNode::Leaf(K::Match, "name", text, 2),      QueryNode::Leaf(K::Match, "desc", text, 0.1),
  };
  if (q.size() > 2) clauses.push_back(QueryNode::Leaf(K::Wildcard, "", EscapeWildcard(text) + "*", 0.1));
  if (TwoLetters(q)) clauses.push_back(QueryNode::Leaf(K::Prefix, "py", text, 0.1));
  return QueryNode::Any(std::move(clauses));
}

}  // namespace zelk::indexmgr
