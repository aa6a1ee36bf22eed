/*
 * Turns the parameters of a request URL into typed query records. LookupOf wraps the multimap in a
 * function that finds a key in whatever case it was sent, and a Bind function reads its keys
 * through that lookup with a JfQueryReader. The reader carries on after a bad value, so only the
 * closing Result call decides between record and error. List values stay joined text in the
 * records; ListOf splits such text into entries.
 */
#include "internal/jellyfin/svc/item_req.h"

#include <charconv>

namespace zelk::svc::req {
namespace {

// Folds only the ASCII letters, independent of locale; bytes of UTF-8 sequences must match
// exactly.
bool JfSameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool JfListKey(std::string_view key) {
  static constexpr std::string_view kLists[] = {
      "includeItemTypes", "fields",           "filters",  "mediaTypes",           "sortBy",
      "sortOrder",        "excludeItemTypes", "genreIds", "excludeLocationTypes", "ids"};
  for (auto k : kLists)
    if (JfSameKey(k, key)) return true;
  return false;
}

// Reads keys and remembers the first failure.
class JfQueryReader {
 public:
  explicit JfQueryReader(const QueryLookup& q) : q_(q) {}

  std::string Text(std::string_view key) { return q_(key); }
  std::int64_t Number(std::string_view key) {
    const std::string v = q_(key);
    std::int64_t n = 0;
    if (!v.empty()) {
      const char* begin = v.data();
      // from_chars takes a leading minus but no plus, so one '+' is skipped by hand. "+20" gives
      // 20 and "-3" ends as 0, while "12x", a lone "+" or a value beyond 64 bits is refused.
      if (*begin == '+') ++begin;
      auto [end, ec] = std::from_chars(begin, v.data() + v.size(), n);
      if (ec != std::errc{} || end != v.data() + v.size()) Refuse(key, "is not a whole number");
    }
    return n < 0 ? 0 : n;
  }
  bool Flag(std::string_view key) {
    const std::string v = q_(key);
    // Only these exact spellings count: "tRue" or "yes" is refused, and an empty value is false.
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
    if (!(v.empty() || v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False"))
      Refuse(key, "is not a flag");
    return false;
  }
  template <class R>
  Expected<R> Result(R r) const {
    if (!failure_.empty()) return Fail(Error::Plain(failure_));
    return r;
  }

 private:
  void Refuse(std::string_view key, const char* why) {
    // Later failures are dropped: with Limit=x and StartIndex=y, BindItems reports "Limit is not a
    // whole number".
    if (failure_.empty()) failure_ = std::string(key) + " " + why;
  }

  // A reference, so the lookup must outlive the reader.
  const QueryLookup& q_;
  std::string failure_;
};

}  // namespace

QueryLookup LookupOf(const std::multimap<std::string, std::string>& params) {
  return [&params](std::string_view key) {
    const bool list = JfListKey(key);
    std::string value;
    // The map is ordered by exact bytes, so a find would miss other spellings. Upper case sorts
    // first: Fields=a and fields=b give "a,b" whichever came first in the URL.
    for (const auto& [k, v] : params) {
      if (!JfSameKey(k, key)) continue;
      if (!list) return v;
      if (v.empty()) continue;
      if (!value.empty()) value += ',';
      value += v;
    }
    return value;
  };
}

std::vector<std::string> ListOf(std::string_view joined) {
  std::vector<std::string> out;
  while (!joined.empty()) {
    const auto comma = joined.find(',');
    // Without a comma, substr takes all that is left and the next line empties joined, which ends
    // the loop. "a, ,b" gives "a" and "b".
    std::string_view entry = joined.substr(0, comma);
    joined = comma == std::string_view::npos ? std::string_view() : joined.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (!entry.empty()) out.emplace_back(entry);
  }
  return out;
}

Expected<Items> BindItems(const QueryLookup& q) {
  JfQueryReader r(q);
  Items it;
  it.ExcludeLocationTypes = r.Text("ExcludeLocationTypes");
  it.Fields = r.Text("Fields");
  it.Limit = r.Number("Limit");
  it.ParentId = r.Text("ParentId");
  it.PersonIds = r.Text("PersonIds");
  it.SortBy = r.Text("SortBy");
  it.SortOrder = r.Text("SortOrder");
  it.StartIndex = r.Number("StartIndex");
  it.SearchTerm = r.Text("SearchTerm");
  it.NameStartsWith = r.Text("NameStartsWith");
  it.IncludeItemTypes = r.Text("IncludeItemTypes");
  // The record has no field for this flag; reading it only makes a malformed value fail the
  // request.
  r.Flag("Recursive");
  return r.Result(std::move(it));
}

Expected<Latest> BindLatest(const QueryLookup& q) {
  JfQueryReader r(q);
  Latest l;
  l.Fields = r.Text("Fields");
  l.Limit = r.Number("Limit");
  l.StartIndex = r.Number("StartIndex");
  l.ParentId = r.Text("ParentId");
  return r.Result(std::move(l));
}

Expected<Resume> BindResume(const QueryLookup& q) {
  JfQueryReader r(q);
  Resume res;
  res.Fields = r.Text("Fields");
  res.Limit = r.Number("Limit");
  res.MediaTypes = r.Text("MediaTypes");
  res.Recursive = r.Flag("Recursive");
  return r.Result(std::move(res));
}

Expected<Persons> BindPersons(const QueryLookup& q) {
  JfQueryReader r(q);
  Persons p;
  // The numbers and flags here are read for their check alone: Limit=abc refuses the search,
  // Limit=5 changes nothing in the record.
  r.Number("ImageTypeLimit");
  for (const char* flag :
       {"IncludePeople", "IncludeMedia", "IncludeGenres", "IncludeStudios", "IncludeArtists", "Recursive"})
    r.Flag(flag);
  p.SearchTerm = r.Text("SearchTerm");
  r.Number("Limit");
  return r.Result(std::move(p));
}

Expected<NextUp> BindNextUp(const QueryLookup& q) {
  JfQueryReader r(q);
  NextUp n;
  n.Fields = r.Text("Fields");
  n.Limit = r.Number("Limit");
  n.StartIndex = r.Number("StartIndex");
  n.UserID = r.Text("UserId");
  n.ExcludeLocationTypes = r.Text("ExcludeLocationTypes");
  n.SeasonId = r.Text("SeasonId");
  return r.Result(std::move(n));
}

}  // namespace zelk::svc::req
