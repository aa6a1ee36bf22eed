#include "internal/jellyfin/svc/item_req.h"

#include <charconv>

namespace zelk::svc::req {
namespace {

// Reads keys in one spelling and remembers the first failure.
class JfQueryReader {
 public:
  JfQueryReader(const QueryLookup& q, KeyCase keys) : q_(q), keys_(keys) {}

  std::string Key(std::string_view pascal) const {
    std::string key(pascal);
    if (keys_ == KeyCase::Camel && !key.empty() && key[0] >= 'A' && key[0] <= 'Z') key[0] = char(key[0] - 'A' + 'a');
    return key;
  }
  std::string Text(std::string_view pascal, bool required = false) {
    std::string v = q_(Key(pascal));
    if (required && v.empty()) Refuse(pascal, "is required");
    return v;
  }
  std::int64_t Number(std::string_view pascal, bool required = false) {
    const std::string v = q_(Key(pascal));
    std::int64_t n = 0;
    if (!v.empty()) {
      const char* begin = v.data();
      if (*begin == '+') ++begin;
      auto [end, ec] = std::from_chars(begin, v.data() + v.size(), n);
      if (ec != std::errc{} || end != v.data() + v.size()) Refuse(pascal, "is not a whole number");
    }
    if (n < 0) n = 0;
    if (required && n == 0) Refuse(pascal, "is required");
    return n;
  }
  bool Flag(std::string_view pascal, bool required = false) {
    const std::string v = q_(Key(pascal));
    bool b = false;
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
      b = true;
    } else if (!(v.empty() || v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")) {
      Refuse(pascal, "is not a flag");
    }
    if (required && !b) Refuse(pascal, "is required");
    return b;
  }
  template <class R>
  Expected<R> Result(R r) const {
    if (!failure_.empty()) return Fail(Error::Plain(failure_));
    return r;
  }

 private:
  void Refuse(std::string_view pascal, const char* why) {
    if (failure_.empty()) failure_ = Key(pascal) + " " + why;
  }

  const QueryLookup& q_;
  KeyCase keys_;
  std::string failure_;
};

}  // namespace

Expected<Items> BindItems(const QueryLookup& q, KeyCase keys) {
  JfQueryReader r(q, keys);
  Items it;
  it.ExcludeLocationTypes = r.Text("ExcludeLocationTypes");
  it.Fields = r.Text("Fields", keys == KeyCase::Pascal);
  it.Limit = r.Number("Limit");
  it.ParentId = r.Text("ParentId");
  it.PersonIds = r.Text("PersonIds");
  it.SortBy = r.Text("SortBy");
  it.SortOrder = r.Text("SortOrder");
  it.StartIndex = r.Number("StartIndex");
  it.SearchTerm = r.Text("SearchTerm");
  it.NameStartsWith = r.Text("NameStartsWith");
  it.IncludeItemTypes = r.Text("IncludeItemTypes");
  if (keys == KeyCase::Camel) r.Flag("Recursive");
  return r.Result(std::move(it));
}

Expected<Latest> BindLatest(const QueryLookup& q, KeyCase keys) {
  JfQueryReader r(q, keys);
  Latest l;
  l.Fields = r.Text("Fields", true);
  l.Limit = r.Number("Limit");
  l.StartIndex = r.Number("StartIndex");
  l.ParentId = r.Text("ParentId", true);
  return r.Result(std::move(l));
}

Expected<Resume> BindResume(const QueryLookup& q, KeyCase keys) {
  JfQueryReader r(q, keys);
  Resume res;
  res.Fields = r.Text("Fields", true);
  res.Limit = r.Number("Limit", true);
  res.MediaTypes = r.Text("MediaTypes", true);
  res.Recursive = r.Flag("Recursive", true);
  return r.Result(std::move(res));
}

Expected<Persons> BindPersons(const QueryLookup& q) {
  JfQueryReader pascal(q, KeyCase::Pascal);
  Persons p;
  pascal.Number("ImageTypeLimit");
  pascal.Flag("IncludePeople");
  p.SearchTerm = pascal.Text("SearchTerm");
  pascal.Flag("Recursive");
  pascal.Number("Limit");
  if (auto first = pascal.Result(p); !first) return first;
  if (!p.SearchTerm.empty()) return p;
  // Newer clients spell the keys in camel case.
  JfQueryReader camel(q, KeyCase::Camel);
  camel.Number("ImageTypeLimit");
  for (const char* flag :
       {"IncludePeople", "IncludeMedia", "IncludeGenres", "IncludeStudios", "IncludeArtists", "Recursive"})
    camel.Flag(flag);
  p.SearchTerm = camel.Text("SearchTerm");
  camel.Number("Limit");
  return camel.Result(std::move(p));
}

Expected<NextUp> BindNextUp(const QueryLookup& q, KeyCase keys) {
  JfQueryReader r(q, keys);
  NextUp n;
  n.Fields = r.Text("Fields");
  n.Limit = r.Number("Limit");
  n.StartIndex = r.Number("StartIndex");
  n.UserID = keys == KeyCase::Pascal ? r.Text("UserID") : r.Text("UserId");
  n.ExcludeLocationTypes = r.Text("ExcludeLocationTypes");
  n.SeasonId = r.Text("SeasonId");
  return r.Result(std::move(n));
}

}  // namespace zelk::svc::req
