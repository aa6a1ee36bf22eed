/*
 * Collects the declarations of which cached entries belong to an item, a media file or a path, and
 * drops those entries on request. Declarations gather in one list before main; a process cache
 * copies that list when it is built, and the Forget functions walk the copy of the bound cache.
 * Item and media guids delete one exact key per family, while a path needs a scan of the keys
 * because everything below it goes too. Hooks are called with the id or path and do their own
 * dropping.
 */
#include "internal/pkg/zelkcache/keyed.h"

#include <any>
#include <utility>

#include "internal/pkg/zelkcache/state.h"

namespace zelk::zelkcache {
namespace {

using internal::ForgetHook;

// The declarations, made by namespace-scope initialisers before main: a
// table of constants, never changed once the process runs. Built on first
// use because those initialisers run in any order.
std::vector<ForgetHook>& Declarations() {
  static std::vector<ForgetHook> declared;
  return declared;
}

void ForgetId(KeyedBy by, const std::string& id) {
  // An empty id would name the bare prefix as a key and reach the hooks as an empty guid.
  if (id.empty()) return;
  BoundProcessCache::State* state = internal::BoundState();
  if (state == nullptr) return;
  for (const ForgetHook& h : state->forgetters) {
    if (h.by != by) continue;
    if (h.forget) {
      h.forget(id);
    } else {
      state->entries.Delete(h.name + id);
    }
  }
}

}  // namespace

KeyFamily::KeyFamily(std::string_view prefix, KeyedBy by) : prefix_(prefix) {
  Declarations().push_back({.by = by, .name = prefix_, .forget = {}});
}

void OnForget(KeyedBy by, std::string name, std::function<void(const std::string&)> forget) {
  // An empty `forget` is what marks a key family, so a hook must pass a callable one; otherwise
  // its name would be used as a key prefix.
  Declarations().push_back({.by = by, .name = std::move(name), .forget = std::move(forget)});
}

void ForgetItem(const std::string& guid) {
  ForgetId(KeyedBy::Item, guid);
}

void ForgetMedia(const std::string& guid) {
  ForgetId(KeyedBy::Media, guid);
}

// For dir "/a/TV", the path "/a/TV/S1" has "/" at index 5 and matches, while "/a/TV2" has "2"
// there and does not.
bool AtOrBelow(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty() || !path.starts_with(dir)) return false;
  // Equal lengths must be settled here, before path[dir.size()] is read. The root already ends in
  // "/", so the separator check below would fail for "/a".
  if (path.size() == dir.size() || dir == "/") return true;
  return path[dir.size()] == '/';
}

// Hooks run first, outside the scan of the entries; the prefixes are gathered so that one pass
// over the cache serves all the path families.
void ForgetPath(const std::string& path) {
  if (path.empty()) return;
  BoundProcessCache::State* state = internal::BoundState();
  if (state == nullptr) return;
  std::vector<std::string> prefixes;
  for (const ForgetHook& h : state->forgetters) {
    if (h.by != KeyedBy::Path) continue;
    if (h.forget) {
      h.forget(path);
    } else {
      prefixes.push_back(h.name);
    }
  }
  if (prefixes.empty()) return;
  state->entries.DeleteWhere([&](const std::string& key, const std::any&) {
    for (const std::string& prefix : prefixes) {
      // What follows the prefix is the path the entry was kept for, and it is compared by whole
      // components.
      if (key.starts_with(prefix) && AtOrBelow(std::string_view(key).substr(prefix.size()), path)) return true;
    }
    return false;
  });
}

// Reads the declarations themselves, so it answers without a bound cache too.
std::vector<std::string> KeyPrefixes(KeyedBy by) {
  std::vector<std::string> prefixes;
  for (const ForgetHook& h : Declarations())
    if (h.by == by && !h.forget) prefixes.push_back(h.name);
  return prefixes;
}

namespace internal {
std::vector<ForgetHook> DeclaredForgetHooks() {
  return Declarations();
}
}  // namespace internal

}  // namespace zelk::zelkcache
