/*
 * Keeps a tree of path segments for each HTTP method and finds the handler chain for a request by
 * walking it. Registration goes from Group::Handle, which puts the group's prefix and middleware
 * in front, to Router::Add, which splits the pattern and grows the nodes. A request goes from
 * Dispatch to Find, which splits the path by the same rule and lets Walk descend; the chain found,
 * or the fallback, is then started on the context. A match points into the nodes instead of
 * copying their chains, so it is good only while the router lives.
 */
#include "infra/httpserver/router.h"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>

namespace zelk::httpserver {

struct Router::Node {
  // A segment that is a literal text followed by a parameter ("stream.:format").
  struct PrefixedParam {
    std::string prefix;
    std::string name;
    std::unique_ptr<Node> node;
  };
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::vector<PrefixedParam> prefixed;  // longest prefix first
  std::unique_ptr<Node> param;
  std::string paramName;
  std::optional<HandlerChain> wildcard;
  std::uint64_t wildcardBodyLimit = 0;
  Runs wildcardRuns = Runs::OnPool;
  std::string wildcardName;
  std::string wildcardPattern;
  std::optional<HandlerChain> route;
  std::uint64_t routeBodyLimit = 0;
  Runs routeRuns = Runs::OnPool;
  std::string pattern;
};

namespace {

// Calls `each` with every segment of `path` in turn; the number of segments.
template <class Each>
std::size_t EachSegment(std::string_view path, Each each) {
  // Only one leading slash is dropped, and empty segments count: "/" gives one empty segment,
  // "/a/" gives "a" and "".
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t n = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    ++n;
    if (slash == std::string_view::npos) {
      each(path.substr(start));
      return n;
    }
    each(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Must agree with EachSegment, because Find relies on it to know that its fixed array is large
// enough. "/a/b" becomes "a/b", one slash, so 2.
std::size_t SegmentCount(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return 1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// The pieces are views into path, which must outlive them.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  out.reserve(SegmentCount(path));
  EachSegment(path, [&](std::string_view seg) { out.push_back(seg); });
  return out;
}

// Leaves exactly one slash at the seam: "/api" and "users", or "/api/" and "/users", both give
// "/api/users". An empty path gives the prefix itself, or "/" if that is empty too.
std::string JoinPath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  if (path.empty()) return out.empty() ? "/" : out;
  if (!out.empty() && out.back() == '/' && path.front() == '/') out.pop_back();
  if ((out.empty() || out.back() != '/') && path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

}  // namespace

// The parent's middleware runs before the new one. The chain is copied now, so a later Use on the
// parent does not reach this group.
Group Group::Sub(std::string_view prefix, HandlerChain middleware) const {
  HandlerChain chain = chain_;
  chain.insert(chain.end(), middleware.begin(), middleware.end());
  return Group(router_, JoinPath(prefix_, prefix), std::move(chain), runs_);
}

void Group::Handle(std::string_view method, std::string_view path, HandlerChain handlers, RouteOptions options) const {
  HandlerChain chain = chain_;
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  // The group decides only where the route left the choice open.
  if (!options.runs) options.runs = runs_;
  router_->Add(method, JoinPath(prefix_, path), std::move(chain), options);
}

// The root group keeps a pointer to this router, which is why a router can be neither copied nor
// moved.
Router::Router() : root_(this, "", {}, Runs::OnPool) {}
// Defined here because destroying the trees needs the complete Node, which the header only
// declares.
Router::~Router() = default;

void Router::NoRoute(HandlerChain handlers, Runs runs) {
  noRoute_ = std::move(handlers);
  noRouteRuns_ = runs;
}

// Walks down the method's tree, creating nodes as needed, and stores the chain where the pattern
// ends.
void Router::Add(std::string_view method, std::string_view pattern, HandlerChain chain, RouteOptions options) {
  const std::uint64_t bodyLimit = options.bodyLimit;
  const Runs runs = options.runs.value_or(Runs::OnPool);
  if (pattern.empty() || pattern.front() != '/')
    throw std::logic_error("route must begin with /: " + std::string(pattern));
  auto& tree = trees_[std::string(method)];
  if (!tree) tree = std::make_unique<Node>();
  Node* node = tree.get();
  auto segments = Split(pattern);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    if (seg.starts_with('*')) {
      // Rejects a bare "*" and anything after the wildcard, which would swallow the rest of the
      // path anyway.
      if (i + 1 != segments.size() || seg.size() < 2)
        throw std::logic_error("wildcard must end the route: " + std::string(pattern));
      if (node->wildcard)
        throw std::logic_error("duplicate route: " + std::string(method) + " " + std::string(pattern));
      node->wildcard = std::move(chain);
      node->wildcardBodyLimit = bodyLimit;
      node->wildcardRuns = runs;
      node->wildcardName = std::string(seg.substr(1));
      node->wildcardPattern = std::string(pattern);
      routes_.push_back(std::string(method) + " " + std::string(pattern));
      return;
    }
    // A colon past the first character splits the segment: "stream.:format" gives prefix "stream."
    // and name "format". A colon in front is left to the plain parameter below.
    if (const auto colon = seg.find(':'); colon != std::string_view::npos && colon > 0) {
      const std::string_view prefix = seg.substr(0, colon);
      const std::string_view name = seg.substr(colon + 1);
      if (name.empty() || prefix.find('*') != std::string_view::npos)
        throw std::logic_error("malformed parameter: " + std::string(pattern));
      auto it = std::find_if(node->prefixed.begin(), node->prefixed.end(),
                             [&](const Node::PrefixedParam& p) { return p.prefix == prefix; });
      if (it == node->prefixed.end()) {
        // Inserts before the first shorter prefix, keeping the longest first as Walk expects. With
        // "stream." and "s." present, "str-" goes between them.
        auto at = std::find_if(node->prefixed.begin(), node->prefixed.end(),
                               [&](const Node::PrefixedParam& p) { return p.prefix.size() < prefix.size(); });
        it = node->prefixed.insert(
            at, Node::PrefixedParam{std::string(prefix), std::string(name), std::make_unique<Node>()});
      } else if (it->name != name) {
        throw std::logic_error("conflicting parameter names in " + std::string(pattern));
      }
      node = it->node.get();
      continue;
    }
    if (seg.starts_with(':')) {
      if (seg.size() < 2) throw std::logic_error("unnamed parameter: " + std::string(pattern));
      // A node has one child for plain parameters and one name for it, so "/users/:id" and
      // "/users/:name/keys" cannot both be registered under one method.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = std::string(seg.substr(1));
      } else if (node->paramName != seg.substr(1)) {
        throw std::logic_error("conflicting parameter names in " + std::string(pattern));
      }
      node = node->param.get();
      continue;
    }
    // An empty segment is a literal like any other, so "/a/" and "/a" are different routes.
    auto& next = node->literal[std::string(seg)];
    if (!next) next = std::make_unique<Node>();
    node = next.get();
  }
  if (node->route) throw std::logic_error("duplicate route: " + std::string(method) + " " + std::string(pattern));
  node->route = std::move(chain);
  node->routeBodyLimit = bodyLimit;
  node->routeRuns = runs;
  node->pattern = std::string(pattern);
  routes_.push_back(std::string(method) + " " + std::string(pattern));
}

namespace {
// Tries the branches in order of preference and returns at the first complete match. The chain in
// m is set only when it returns true.
bool Walk(const Router::Node* node, std::span<const std::string_view> segs, std::size_t i, Match& m) {
  if (i == segs.size()) {
    if (node->route) {
      m.chain = &*node->route;
      m.bodyLimit = node->routeBodyLimit;
      m.runs = node->routeRuns;
      m.pattern = node->pattern;
      return true;
    }
    return false;
  }
  std::string_view seg = segs[i];
  // A literal that leads nowhere does not end the search. With "/users/me/keys" and "/users/:id",
  // the path "/users/me" enters "me", finds no route there and comes back to match id as "me".
  if (auto it = node->literal.find(seg); it != node->literal.end() && Walk(it->second.get(), segs, i + 1, m))
    return true;
  for (const auto& p : node->prefixed) {
    if (seg.size() <= p.prefix.size() || !seg.starts_with(p.prefix)) continue;
    auto [pos, inserted] = m.params.insert_or_assign(p.name, std::string(seg.substr(p.prefix.size())));
    if (Walk(p.node.get(), segs, i + 1, m)) return true;
    // Undoes the capture before the next branch. With "/v:n/x" and "/:id", the path "/v2" first
    // sets n to "2", then drops it and matches with id alone.
    m.params.erase(pos);
  }
  if (node->param && !seg.empty()) {
    auto [pos, inserted] = m.params.insert_or_assign(node->paramName, std::string(seg));
    if (Walk(node->param.get(), segs, i + 1, m)) return true;
    m.params.erase(pos);
  }
  if (node->wildcard) {
    std::string rest;
    for (std::size_t k = i; k < segs.size(); ++k) {
      rest.push_back('/');
      rest.append(segs[k]);
    }
    m.params[node->wildcardName] = std::move(rest);
    m.chain = &*node->wildcard;
    m.bodyLimit = node->wildcardBodyLimit;
    m.runs = node->wildcardRuns;
    m.pattern = node->wildcardPattern;
    return true;
  }
  return false;
}
}  // namespace

std::optional<Match> Router::Find(std::string_view method, std::string_view path) const {
  if (method == "HEAD") method = "GET";
  auto it = trees_.find(method);
  if (it == trees_.end()) return std::nullopt;
  Match m;
  // The segments of a usual path are kept on the stack.
  std::array<std::string_view, 16> room;
  std::vector<std::string_view> many;
  std::span<const std::string_view> segs;
  // Counted before filling, so the writes through at stay within the array; longer paths use the
  // vector.
  if (SegmentCount(path) <= room.size()) {
    std::string_view* at = room.data();
    segs =
        std::span<const std::string_view>(room.data(), EachSegment(path, [&](std::string_view seg) { *at++ = seg; }));
  } else {
    many = Split(path);
    segs = many;
  }
  if (!Walk(it->second.get(), segs, 0, m)) return std::nullopt;
  return m;
}

void Router::Dispatch(Context& ctx) const {
  Dispatch(ctx, Find(ctx.Method(), ctx.Path()));
}

void Router::Dispatch(Context& ctx, std::optional<Match> m) const {
  if (m) {
    ctx.Start(m->chain, m->pattern, std::move(m->params));
    return;
  }
  // The fallback runs behind the root middleware, like every route.
  HandlerChain chain = root_.chain_;
  // Joined on each call, so root middleware added after NoRoute still runs before the fallback.
  chain.insert(chain.end(), noRoute_.begin(), noRoute_.end());
  ctx.Start(&chain, "", {});
}

std::vector<std::string> Router::Routes() const {
  auto out = routes_;
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zelk::httpserver
