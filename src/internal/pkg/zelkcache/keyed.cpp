#include "internal/pkg/zelkcache/keyed.h"

#include <any>
#include <mutex>
#include <utility>

#include "internal/pkg/zelkcache/zelkcache.h"

namespace zelk::zelkcache {
namespace {

struct Hook {
  KeyedBy by;
  std::string name;
  std::function<void(const std::string&)> forget;  // empty for a key family
};

struct Registry {
  std::mutex mu;
  std::vector<Hook> hooks;
};

// Reached from static initialisers of other files: built on first use.
Registry& Hooks() {
  static auto* registry = new Registry();
  return *registry;
}

void Add(Hook hook) {
  Registry& r = Hooks();
  std::lock_guard lock(r.mu);
  r.hooks.push_back(std::move(hook));
}

std::vector<Hook> Of(KeyedBy by) {
  Registry& r = Hooks();
  std::lock_guard lock(r.mu);
  std::vector<Hook> out;
  for (const Hook& h : r.hooks)
    if (h.by == by) out.push_back(h);
  return out;
}

void ForgetId(KeyedBy by, const std::string& id) {
  if (id.empty()) return;
  for (const Hook& h : Of(by)) {
    if (h.forget) {
      h.forget(id);
    } else {
      Delete(h.name + id);
    }
  }
}

}  // namespace

KeyFamily::KeyFamily(std::string_view prefix, KeyedBy by) : prefix_(prefix) {
  Add({.by = by, .name = prefix_, .forget = {}});
}

void OnForget(KeyedBy by, std::string name, std::function<void(const std::string&)> forget) {
  Add({.by = by, .name = std::move(name), .forget = std::move(forget)});
}

void ForgetItem(const std::string& guid) {
  ForgetId(KeyedBy::Item, guid);
}

void ForgetMedia(const std::string& guid) {
  ForgetId(KeyedBy::Media, guid);
}

bool AtOrBelow(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty() || !path.starts_with(dir)) return false;
  if (path.size() == dir.size() || dir == "/") return true;
  return path[dir.size()] == '/';
}

void ForgetPath(const std::string& path) {
  if (path.empty()) return;
  std::vector<std::string> prefixes;
  for (const Hook& h : Of(KeyedBy::Path)) {
    if (h.forget) {
      h.forget(path);
    } else {
      prefixes.push_back(h.name);
    }
  }
  if (prefixes.empty()) return;
  Process().DeleteWhere([&](const std::string& key, const std::any&) {
    for (const std::string& prefix : prefixes) {
      if (key.starts_with(prefix) && AtOrBelow(std::string_view(key).substr(prefix.size()), path)) return true;
    }
    return false;
  });
}

std::vector<std::string> KeyPrefixes(KeyedBy by) {
  std::vector<std::string> prefixes;
  for (const Hook& h : Of(by))
    if (!h.forget) prefixes.push_back(h.name);
  return prefixes;
}

}  // namespace zelk::zelkcache
