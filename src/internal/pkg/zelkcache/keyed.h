// Cached entries that stand for one catalogue item, one media file or one
// path on disk. Whatever changes such a row or path (a move or rename, a
// removal, the data check) calls the Forget function of its kind, and every
// registered cache drops what it holds for it, so that no reader goes on
// answering from the old row for the rest of an entry's lifetime.
//
// A cache in the process cache whose keys are a fixed prefix followed by the
// guid or the path declares a KeyFamily at namespace scope beside its code;
// any other cache registers a hook with OnForget from a namespace-scope
// initialiser. Both are declarations, made before main and never changed
// after: the process cache built at start-up takes them as they are, and
// the Forget functions reach the caches through the bound process cache
// (without one they drop nothing). The Forget functions are thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::zelkcache {

enum class KeyedBy { Item, Media, Path };

// Keys of the process cache made of `prefix` and an item guid, a media guid
// or a path.
class KeyFamily {
 public:
  KeyFamily(std::string_view prefix, KeyedBy by);
  std::string Key(std::string_view id) const { return prefix_ + std::string(id); }
  const std::string& Prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

// Any other cache: `forget` drops its entries of one item or media guid, or
// of a path and every path below it. `name` names it in the log. Only from
// a namespace-scope initialiser.
void OnForget(KeyedBy by, std::string name, std::function<void(const std::string&)> forget);

// Drops every cached entry of the item or media file.
void ForgetItem(const std::string& guid);
void ForgetMedia(const std::string& guid);
// Drops every cached entry of `path` and of the paths below it (whole path
// components: "/a/TV" never touches "/a/TV2").
void ForgetPath(const std::string& path);

// `path` is `dir` or lies below it, compared on whole path components; a
// trailing "/" of `dir` is ignored.
bool AtOrBelow(std::string_view path, std::string_view dir);

// The prefixes of the key families of one kind (hooks not included).
std::vector<std::string> KeyPrefixes(KeyedBy by);

namespace internal {
struct ForgetHook {
  KeyedBy by;
  std::string name;
  std::function<void(const std::string&)> forget;  // empty for a key family
};
// Every key family and hook declared so far.
std::vector<ForgetHook> DeclaredForgetHooks();
}  // namespace internal

}  // namespace zelk::zelkcache
