// Text, identifier and set helpers used across the server, among them the
// random identifiers of stored records and the pinyin sort title of
// catalogue items. All functions are thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::util {

// A random (version 4) UUID as 32 lower-case hexadecimal characters, from the
// system's cryptographic random source (identifiers double as login tokens).
// A failing random source stops the process.
std::string GenerateGuid();
// An identifier of the same form, for name suffixes.
std::string GenerateShortUuid();

// True when `text` contains any member of `list` (an empty member matches).
bool ContainString(const std::vector<std::string>& list, std::string_view text);

// A set of texts safe for concurrent use.
class StringSet {
 public:
  StringSet() = default;
  StringSet(const StringSet&) = delete;
  StringSet& operator=(const StringSet&) = delete;

  void Add(std::string value);
  bool Remove(const std::string& value);
  bool Contains(const std::string& value) const;
  std::size_t Size() const;
  // The members, in no promised order.
  std::vector<std::string> Members() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> members_;  // guarded by mu_
};

// A shared set holding each member of `list` once.
std::shared_ptr<StringSet> SliceToSet(const std::vector<std::string>& list);
// The members of `set` in no fixed order.
std::vector<std::string> GetStringSlice(const StringSet& set);

// (members of `second` not in `first`, members of `first` not in `second`),
// each keeping the order and repetitions of its own list.
std::pair<std::vector<std::string>, std::vector<std::string>> GetDiffStringSlice(
    const std::vector<std::string>& first, const std::vector<std::string>& second);

// The title without its Chinese episode markers ("某剧 第 12 集" -> "某剧"),
// white space cut off at both ends; an empty title stays empty.
std::string RemoveTitleEpisodeNumber(std::string_view title);

// Whether `text` is well-formed UTF-8: no stray continuation bytes, cut
// sequences, overlong forms, surrogates or code points past U+10FFFF.
bool IsValidUtf8(std::string_view text);

// The text lower-cased per code point as Unicode text (simple case mapping:
// one code point for one, so "\u212A" becomes "k" and "\u0130" "i"); bytes
// that are not UTF-8 stay as they are. The length in bytes may change.
std::string Lower(std::string_view text);

// The current calendar year in local time.
int GetCurrentYear();

// Logs the value's JSON text at debug level ("nil" for a null value, an
// empty message for one that does not encode); the ordered form keeps its
// members' order.
void LogJson(const nlohmann::json& value);
void LogJson(const nlohmann::ordered_json& value);

using SortTitleTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// The sort title of a catalogue item: the table's first entry for the title
// when it has one; otherwise the title with each Han character replaced by
// its pinyin syllable (letters only, first reading, nothing when unknown),
// each syllable preceded by a blank unless it starts the result:
// "中国abc" -> "zhong guoabc", "abc中国" -> "abc zhong guo".
std::string GetSortTitle(std::string_view title, const SortTitleTable* table = nullptr);

}  // namespace zelk::util
