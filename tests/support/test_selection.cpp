/*
 * Builds a GoogleTest filter that runs only the tests defined in given source files. SelectTests
 * keeps, in input order, the tests that pass both DefinedIn and MatchesTestFilter, and joins their
 * names with ':'. MatchesTestFilter cuts the filter at its first '-' into two pattern lists, which
 * SplitList breaks up for GlobMatches.
 */
#include "support/test_selection.h"

namespace zelk::testsupport {
namespace {

bool GlobMatches(std::string_view text, std::string_view pattern) {
  // Iterative match with one backtrack point: enough for * and ?.
  size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Let the last star take one more character and retry after it: "aab" against "*ab" fails at
      // the second 'a', then matches from there.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool MatchesAnyPattern(std::string_view name, std::string_view patterns) {
  for (const auto& pattern : SplitList(patterns, ':')) {
    if (GlobMatches(name, pattern)) return true;
  }
  return false;
}

bool DefinedIn(const std::string& file, const std::vector<std::string>& files) {
  for (const auto& wanted : files) {
    // The '/' test makes a suffix start at a path component, so "db/a.cpp" does not match
    // "xdb/a.cpp"; the size test keeps the index from wrapping.
    if (file == wanted ||
        (file.size() > wanted.size() && file.ends_with(wanted) && file[file.size() - wanted.size() - 1] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> SplitList(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find(separator, begin);
    if (end == std::string_view::npos) end = text.size();
    if (end > begin) parts.emplace_back(text.substr(begin, end - begin));
    // Without a further separator this passes text.size(), which ends the loop.
    begin = end + 1;
  }
  return parts;
}

bool MatchesTestFilter(std::string_view name, std::string_view filter) {
  size_t dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  std::string_view negative = dash == std::string_view::npos ? std::string_view() : filter.substr(dash + 1);
  if (positive.empty()) positive = "*";
  // An empty negative part splits into no patterns and so excludes nothing.
  return MatchesAnyPattern(name, positive) && !MatchesAnyPattern(name, negative);
}

std::string SelectTests(const std::vector<DefinedTest>& tests, const std::vector<std::string>& files,
                        std::string_view filter) {
  std::string selected;
  for (const auto& test : tests) {
    if (!DefinedIn(test.file, files) || !MatchesTestFilter(test.full_name, filter)) continue;
    if (!selected.empty()) selected += ':';
    selected += test.full_name;
  }
  // An empty filter would let every test run.
  return selected.empty() ? "-*" : selected;
}

}  // namespace zelk::testsupport
