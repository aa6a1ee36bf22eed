// An engine-neutral query tree for the media index.
//
// Field "" (or "_all") means the composite field: every field the mapping
// includes in "_all". Wildcard patterns use '*' (any run of characters) and
// '?' (one character); a backslash makes the next character literal, so text
// from users is passed through EscapeWildcard before it is put in a pattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::indexmgr {

struct QueryNode {
  enum class Kind { MatchNone, Term, Prefix, Match, MatchPhrase, Wildcard, Regexp, Disjunction, Conjunction };
  Kind kind = Kind::MatchNone;
  std::string field;
  std::string value;  // term, prefix, text to analyse, pattern or expression
  double boost = 1;
  std::vector<QueryNode> children;

  static QueryNode Leaf(Kind kind, std::string field, std::string value, double boost = 1) {
    return QueryNode{kind, std::move(field), std::move(value), boost, {}};
  }
  static QueryNode Any(std::vector<QueryNode> children) {
    return QueryNode{Kind::Disjunction, {}, {}, 1, std::move(children)};
  }
  static QueryNode All(std::vector<QueryNode> children) {
    return QueryNode{Kind::Conjunction, {}, {}, 1, std::move(children)};
  }
};

// text with '*', '?' and '\' made literal.
std::string EscapeWildcard(std::string_view text);

}  // namespace zelk::indexmgr
