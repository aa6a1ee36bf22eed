// Query trees to engine queries, wildcard and expression expansion, and
// highlighted fragments.
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "infra/zelk-media-search/indexmgr/engine_internal.h"
#include "zelk-search/veskanalysis/converter.h"
#include "zelk-search/zelk-vesk/hmm/utf8.h"
#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace zelk::indexmgr {

// Makes text safe to embed in a wildcard pattern: ParseGlob reads each escaped character as a
// literal, so "a*b" becomes "a\*b" and counts no wildcard.
std::string EscapeWildcard(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace detail {
namespace {

using Q = Xapian::Query;

// An empty name or "_all" fans out to the fields the mapping includes in all, never to "id". An
// unknown name gives an empty list, and the leaf then matches nothing. The pointers refer to the
// entries of Fields(), not to copies.
std::vector<const IndexedField*> Targets(const std::string& field, const veskanalysis::IndexMapping& mapping) {
  std::vector<const IndexedField*> out;
  if (field.empty() || field == "_all") {
    for (const auto& f : Fields())
      if (f.name != "id" && mapping.Field(f.name).IncludeInAll) out.push_back(&f);
  } else if (const IndexedField* f = FindField(field)) {
    out.push_back(f);
  }
  return out;
}

// Callers pass the term with its field prefix, so the prefix uses up part of the byte limit.
bool Usable(const std::string& term) { return term.size() <= kMaxTermBytes; }

// Empty parts are dropped, which suits alternatives. For a conjunction it would widen the result,
// so Compile looks for empty children before it calls this with OP_AND.
Q Combine(Q::op op, std::vector<Q> parts) {
  std::erase_if(parts, [](const Q& q) { return q.empty(); });
  if (parts.empty()) return Q();
  if (parts.size() == 1) return parts.front();
  return Q(op, parts.begin(), parts.end());
}

veskanalysis::TokenStream AnalyzeFor(const veskanalysis::IndexMapping& mapping, const IndexedField& f,
                                     const std::string& text) {
  auto analyzer = mapping.FieldAnalyzer(f.name);
  if (!analyzer) return {};
  return (*analyzer)->Analyze(text);
}

// Any one word is enough to match: a word that is empty or too long is left out and the others
// still count.
Q MatchField(const veskanalysis::IndexMapping& mapping, const IndexedField& f, const std::string& text) {
  std::vector<Q> terms;
  for (const auto& t : AnalyzeFor(mapping, f, text)) {
    std::string term = std::string(f.prefix) + t.Term;
    if (!t.Term.empty() && Usable(term)) terms.emplace_back(term);
  }
  return Combine(Q::OP_OR, std::move(terms));
}

Q PhraseField(const veskanalysis::IndexMapping& mapping, const IndexedField& f, const std::string& text) {
  std::vector<Q> terms;
  for (const auto& t : AnalyzeFor(mapping, f, text)) {
    std::string term = std::string(f.prefix) + t.Term;
    if (t.Term.empty() || !Usable(term)) return Q();  // a phrase with a missing word cannot match
    terms.emplace_back(term);
  }
  if (terms.size() <= 1) return terms.empty() ? Q() : terms.front();
  // Without stored positions word order cannot be checked, so the phrase weakens to all words
  // being present.
  if (!f.positions) return Q(Q::OP_AND, terms.begin(), terms.end());
  // The window equals the number of words: three words must lie within three positions, in order,
  // and hence side by side.
  return Q(Q::OP_PHRASE, terms.begin(), terms.end(), static_cast<Xapian::termcount>(terms.size()));
}

// The engine expands the prefix itself and, past the cap, keeps the most frequent terms;
// OP_SYNONYM weighs them together as one term. An empty value stands for every term under the
// field's prefix.
Q PrefixField(const IndexedField& f, const std::string& value, std::size_t cap) {
  std::string pattern = std::string(f.prefix) + value;
  if (!Usable(pattern)) return Q();
  return Q(Q::OP_WILDCARD, pattern, static_cast<Xapian::termcount>(cap), Q::WILDCARD_LIMIT_MOST_FREQUENT,
           Q::OP_SYNONYM);
}

// Terms of the field from `from` on, kept while `keep` says so, up to the cap.
template <typename Match>
Q ScanTerms(const Xapian::Database& db, const IndexedField& f, const std::string& from, const std::string& upTo,
            std::size_t cap, Match match) {
  const std::string prefix(f.prefix);
  std::vector<std::string> found;
  auto end = db.allterms_end(prefix);
  auto it = db.allterms_begin(prefix);
  // Jumps to the first term not below `from`; when `from` is just the prefix, the iterator already
  // stands there.
  if (from.size() > prefix.size()) it.skip_to(from);
  // The cap counts terms kept, not terms visited. They come in byte order, so a full result holds
  // the first matches rather than the most frequent ones.
  for (; it != end && found.size() < cap; ++it) {
    std::string term = *it;
    // Terms are sorted, so nothing after this one can be in range; an empty `upTo` means no upper
    // end.
    if (!upTo.empty() && term > upTo) break;
    // The matcher sees the bare term, as the user's pattern knows nothing of field prefixes.
    if (match(std::string_view(term).substr(prefix.size()))) found.push_back(std::move(term));
  }
  if (found.empty()) return Q();
  return Q(Q::OP_SYNONYM, found.begin(), found.end());
}

struct Glob {
  std::string head;       // literal text before the first wildcard
  std::string regex;      // the whole pattern as an RE2 expression
  int wildcards = 0;
  bool trailingStarOnly = false;
  std::string infixChar;  // "*c*": the one character c
};

// Splits the pattern into literals and wildcards, then builds the expression from them. For "ab*c"
// the pieces are "Lab", "*" and "Lc", the head is "ab" and the regex is "ab(?s:.*)c". The
// expression carries no anchors, so users must match whole terms with it.
Glob ParseGlob(std::string_view pattern) {
  Glob g;
  std::string literal;
  std::vector<std::string> pieces;  // literals and "*"/"?" markers
  bool headDone = false;
  auto flush = [&] {
    // The "L" tells a literal from a marker: an escaped star becomes "L*" and is quoted later,
    // while a bare "*" stays a wildcard.
    if (!literal.empty()) pieces.push_back("L" + literal);
    literal.clear();
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A lone backslash at the end has nothing to escape and falls through to the last branch as a
    // literal.
    if (c == '\\' && i + 1 < pattern.size()) {
      literal.push_back(pattern[++i]);
      if (!headDone) g.head.push_back(pattern[i]);
    } else if (c == '*' || c == '?') {
      flush();
      pieces.push_back(std::string(1, c));
      ++g.wildcards;
      headDone = true;
    } else {
      literal.push_back(c);
      if (!headDone) g.head.push_back(c);
    }
  }
  flush();
  for (const auto& p : pieces) {
    if (p == "*") g.regex += "(?s:.*)";
    else if (p == "?") g.regex += "(?s:.)";
    else g.regex += RE2::QuoteMeta(p.substr(1));
  }
  // True for "ab*" and also for "*" alone, whose head is empty; "a?b*" has two wildcards and does
  // not qualify.
  g.trailingStarOnly = g.wildcards == 1 && !pieces.empty() && pieces.back() == "*";
  if (pieces.size() == 3 && pieces[0] == "*" && pieces[2] == "*" && pieces[1][0] == 'L') {
    std::string_view lit = std::string_view(pieces[1]).substr(1);
    // The literal must be a single character, however many bytes it takes: "*é*" sets infixChar,
    // "*ab*" does not.
    if (hmm::DecodeRune(lit, 0).len == lit.size()) g.infixChar = std::string(lit);
  }
  return g;
}

// Tries the cheap forms first: a plain term, then a prefix expansion, then a single-character
// term. Only what is left walks the field's term list with a regular expression.
Q WildcardField(const Xapian::Database& db, const IndexedField& f, const Glob& g, std::size_t cap) {
  if (g.wildcards == 0) {
    std::string term = std::string(f.prefix) + g.head;
    return Usable(term) && !g.head.empty() ? Q(term) : Q();
  }
  if (g.trailingStarOnly) return PrefixField(f, g.head, cap);
  // One term lookup replaces the scan; that term is filed under kNameCharPrefix, not under the
  // field's own prefix.
  if (!g.infixChar.empty() && f.positions) return Q(std::string(kNameCharPrefix) + g.infixChar);
  RE2::Options options;
  options.set_log_errors(false);
  options.set_dot_nl(true);
  RE2 re(g.regex, options);
  // A pattern RE2 cannot compile, such as one with broken UTF-8, matches nothing here, whereas a
  // bad Regexp query throws.
  if (!re.ok()) return Q();
  return ScanTerms(db, f, std::string(f.prefix) + g.head, {}, cap,
                   [&](std::string_view rest) { return RE2::FullMatch(rest, re); });
}

Q RegexpField(const Xapian::Database& db, const IndexedField& f, const RE2& re, std::size_t cap) {
  const std::string prefix(f.prefix);
  std::string min, max;
  // RE2 gives bounds that enclose every whole match, which limits the scan: "(?i)abc" needs only
  // the terms from "ABC" to "abc". When it finds no bounds, the scan starts at the field's first
  // term.
  if (re.PossibleMatchRange(&min, &max, 10)) {
    return ScanTerms(db, f, prefix + min, prefix + max, cap,
                     [&](std::string_view rest) { return RE2::FullMatch(rest, re); });
  }
  return ScanTerms(db, f, prefix, {}, cap, [&](std::string_view rest) { return RE2::FullMatch(rest, re); });
}

// Builds one part per target field and joins them. Kinds that expand to many terms are joined with
// OP_SYNONYM, so that the expansion weighs as one term; words and phrases use OP_OR, where each
// matching field adds weight.
Q CompileLeaf(const QueryNode& n, const veskanalysis::IndexMapping& mapping, const Xapian::Database& db,
              std::size_t cap) {
  const auto targets = Targets(n.field, mapping);
  std::vector<Q> parts;
  switch (n.kind) {
    case QueryNode::Kind::Term:
      for (auto* f : targets) {
        // The value is not analyzed, so it must equal an indexed term exactly, case included.
        std::string term = std::string(f->prefix) + n.value;
        if (!n.value.empty() && Usable(term)) parts.emplace_back(term);
      }
      return Combine(Q::OP_OR, std::move(parts));
    case QueryNode::Kind::Prefix:
      for (auto* f : targets) parts.push_back(PrefixField(*f, n.value, cap));
      return Combine(Q::OP_SYNONYM, std::move(parts));
    case QueryNode::Kind::Match:
      for (auto* f : targets) parts.push_back(MatchField(mapping, *f, n.value));
      return Combine(Q::OP_OR, std::move(parts));
    case QueryNode::Kind::MatchPhrase:
      for (auto* f : targets) parts.push_back(PhraseField(mapping, *f, n.value));
      return Combine(Q::OP_OR, std::move(parts));
    case QueryNode::Kind::Wildcard: {
      const Glob g = ParseGlob(n.value);
      for (auto* f : targets) parts.push_back(WildcardField(db, *f, g, cap));
      return Combine(Q::OP_SYNONYM, std::move(parts));
    }
    case QueryNode::Kind::Regexp: {
      std::string_view expr = n.value;
      if (!expr.empty() && expr.front() == '^') expr.remove_prefix(1);  // terms are matched whole anyway
      RE2::Options options;
      options.set_log_errors(false);
      RE2 re(expr, options);
      // Thrown even when the field is unknown, since the expression is compiled before the targets
      // are visited; callers of Compile must expect it.
      if (!re.ok()) throw std::invalid_argument("error parsing regexp: " + re.error());
      for (auto* f : targets) parts.push_back(RegexpField(db, *f, re, cap));
      return Combine(Q::OP_SYNONYM, std::move(parts));
    }
    default:
      return Q();
  }
}

}  // namespace

// Walks the tree bottom-up. An empty query stands for "matches nothing" all the way up, and
// maxExpansion limits each leaf per field, not the tree as a whole.
Q Compile(const QueryNode& n, const veskanalysis::IndexMapping& mapping, const Xapian::Database& db,
          std::size_t maxExpansion) {
  Q q;
  if (n.kind == QueryNode::Kind::Disjunction || n.kind == QueryNode::Kind::Conjunction) {
    std::vector<Q> children;
    for (const auto& c : n.children) children.push_back(Compile(c, mapping, db, maxExpansion));
    if (n.kind == QueryNode::Kind::Disjunction) {
      q = Combine(Q::OP_OR, std::move(children));
    } else if (std::any_of(children.begin(), children.end(), [](const Q& c) { return c.empty(); })) {
      q = Q();  // one part that matches nothing makes the whole match nothing
    } else {
      q = Combine(Q::OP_AND, std::move(children));
    }
  } else {
    q = CompileLeaf(n, mapping, db, maxExpansion);
  }
  // An empty query is left unwrapped, so that the parent's empty() test still recognises it.
  if (!q.empty() && n.boost != 1) q = Q(Q::OP_SCALE_WEIGHT, q, n.boost);
  return q;
}

namespace {

// Counts bytes of the source text; the tags and ellipses come on top, and the end may move a
// little to finish a character.
constexpr std::size_t kFragmentBytes = 200;

// Needs at least one range, and ranges that lie within the text; Highlight filters them before the
// call.
std::string Marked(const std::string& text, std::vector<std::pair<int, int>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  std::size_t at = 0;
  // Long values are cut to a window that starts near the first match.
  std::size_t windowStart = 0;
  if (text.size() > kFragmentBytes && ranges.front().first > 20) {
    // Keeps 20 bytes of lead-in: in a text of 500 bytes with its first match at 120, the window
    // runs from 100 to 300. Both ends then move off UTF-8 continuation bytes, so no character is
    // split.
    windowStart = static_cast<std::size_t>(ranges.front().first) - 20;
    while (windowStart > 0 && (static_cast<unsigned char>(text[windowStart]) & 0xC0) == 0x80) --windowStart;
    out = "…";
  }
  at = windowStart;
  std::size_t windowEnd = std::min(text.size(), windowStart + kFragmentBytes);
  while (windowEnd < text.size() && (static_cast<unsigned char>(text[windowEnd]) & 0xC0) == 0x80) ++windowEnd;
  for (auto [s, e] : ranges) {
    auto start = static_cast<std::size_t>(s), end = static_cast<std::size_t>(e);
    // Skips a range that overlaps one already marked, or that crosses the window's end, so tags
    // neither nest nor get cut. After (0,4), the range (2,6) is dropped because 2 < 4.
    if (start < at || end > windowEnd) continue;
    out.append(text, at, start - at);
    out += "<mark>" + text.substr(start, end - start) + "</mark>";
    at = end;
  }
  out.append(text, at, windowEnd - at);
  if (windowEnd < text.size()) out += "…";
  return out;
}

}  // namespace

struct TermMatcher::Impl {
  // Per field: exact terms and term patterns.
  std::map<std::string_view, std::set<std::string>> exact;
  // The keys are views of field names, so the entries of Fields() must outlive the matcher. RE2
  // objects can be neither copied nor moved, hence the pointers.
  std::map<std::string_view, std::vector<std::unique_ptr<RE2>>> patterns;

  // Flattens the tree: conjunctions and disjunctions are treated alike, since a word is worth
  // marking whichever branch brought it in.
  void Add(const QueryNode& n, const veskanalysis::IndexMapping& mapping) {
    using K = QueryNode::Kind;
    if (n.kind == K::Disjunction || n.kind == K::Conjunction) {
      for (const auto& c : n.children) Add(c, mapping);
      return;
    }
    for (const IndexedField* f : Targets(n.field, mapping)) {
      switch (n.kind) {
        case K::Term:
          exact[f->name].insert(n.value);
          break;
        case K::Match:
        case K::MatchPhrase:
          // Uses the field's own analyzer, as Highlight does on the stored text, so both sides
          // yield comparable terms.
          for (const auto& t : AnalyzeFor(mapping, *f, n.value)) exact[f->name].insert(t.Term);
          break;
        case K::Prefix:
          AddPattern(*f, RE2::QuoteMeta(n.value) + "(?s:.*)");
          break;
        case K::Wildcard:
          AddPattern(*f, ParseGlob(n.value).regex);
          break;
        // Regexp leaves end here, so they find documents without adding marks.
        default:
          break;
      }
    }
  }
  void AddPattern(const IndexedField& f, const std::string& regex) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(regex, options);
    if (re->ok()) patterns[f.name].push_back(std::move(re));
  }
};

TermMatcher::TermMatcher(const QueryNode& query, const veskanalysis::IndexMapping& mapping)
    : impl_(std::make_unique<Impl>()) {
  impl_->Add(query, mapping);
}
// Defined here because unique_ptr needs the complete Impl to delete it.
TermMatcher::~TermMatcher() = default;

// Expects the term without its field prefix. The set lookup goes first, as it costs less than
// running the patterns.
bool TermMatcher::Matches(const IndexedField& f, std::string_view term) const {
  if (auto it = impl_->exact.find(f.name); it != impl_->exact.end() && it->second.contains(std::string(term)))
    return true;
  if (auto it = impl_->patterns.find(f.name); it != impl_->patterns.end()) {
    for (const auto& re : it->second)
      if (RE2::FullMatch(term, *re)) return true;
  }
  return false;
}

std::map<std::string, std::vector<std::string>> Highlight(const veskanalysis::IndexMapping& mapping,
                                                          const std::string& data, const TermMatcher& matcher) {
  std::map<std::string, std::vector<std::string>> out;
  // With exceptions off, malformed data yields a discarded value, which is not an object and so
  // gives an empty result.
  auto json = nlohmann::json::parse(data, nullptr, false);
  if (!json.is_object()) return out;
  for (const IndexedField& f : Fields()) {
    auto it = json.find(std::string(f.name));
    if (it == json.end()) continue;
    std::vector<std::string> values;
    if (it->is_string()) values.push_back(it->get<std::string>());
    if (it->is_array())
      for (const auto& v : *it)
        if (v.is_string()) values.push_back(v.get<std::string>());
    for (const std::string& value : values) {
      std::vector<std::pair<int, int>> ranges;
      std::string text = value;
      bool onOriginal = true;
      // Analyzes the stored value again, because the token offsets are what locate the matches in
      // it.
      for (const auto& t : AnalyzeFor(mapping, f, value)) {
        if (t.Term.empty() || !matcher.Matches(f, t.Term)) continue;
        ranges.emplace_back(t.Start, t.End);
        auto s = static_cast<std::size_t>(t.Start), e = static_cast<std::size_t>(t.End);
        // If the lowercased slice differs from its term, the offsets are taken to belong to the
        // converted text. One such token switches the whole value over. The bounds are tested
        // before substr, which would throw on a start past the end.
        if (e > value.size() || s > e || vesk::ToLower(value.substr(s, e - s)) != t.Term) onOriginal = false;
      }
      if (ranges.empty()) continue;
      // Analyzers that convert the text report offsets in the converted text.
      if (!onOriginal) text = veskanalysis::ToSimplified(value);
      // Conversion can change the text's length, so ranges that no longer fit are removed; Marked
      // does not check them itself.
      std::erase_if(ranges, [&](auto r) { return r.first < 0 || r.second < r.first ||
                                                 static_cast<std::size_t>(r.second) > text.size(); });
      if (ranges.empty()) continue;
      // One fragment per value with a match: an array of three strings, two of them matching,
      // gives two.
      out[std::string(f.name)].push_back(Marked(text, std::move(ranges)));
    }
  }
  return out;
}

}  // namespace detail
}  // namespace zelk::indexmgr
