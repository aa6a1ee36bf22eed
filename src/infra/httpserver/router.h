// Routes requests to handler chains.
//
// Patterns are made of "/"-separated segments: literals, ":name" parameters
// (one segment), literal-prefixed parameters ("stream.:format": the segment
// begins with the literal and the non-empty rest is the parameter) and a
// final "*name" wildcard (the rest of the path, with its leading "/").
// Matching is case-sensitive and prefers, segment by segment, a literal over
// a prefixed parameter (the longest prefix first) over a parameter over a
// wildcard, backtracking when a branch leads nowhere. HEAD requests use the
// GET routes.
//
// A route may carry its own request-body limit (bytes; 0 takes the engine's
// default): the engine refuses a longer declared body with 413 before the
// chain runs, and stops reading a longer streamed one.
//
// Where a chain runs is chosen at registration (Runs). The rule: a chain runs
// on the I/O thread that read its request only when nothing in it can wait:
// no database, no file, no other service, no lock that a waiting thread may
// hold, no body still to be read. Such chains (preflights, redirects, answers
// built from the request and from memory) skip two thread hand-offs. A chain
// whose only waits are reads of what a cache usually holds may run inline too
// when each such handler asks for the pool (Context::RunOnPool) instead of
// waiting: the request then runs again from the start on the pool. Every
// other chain runs on the handler pool, which is the default, so a route that
// says nothing can never stall the connections of an I/O thread. A request
// whose body is still in the connection always runs on the pool.
//
// Registration is not thread-safe and must be finished before the first
// request; matching afterwards is read-only and may run on many threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/httpserver/context.h"

namespace zelk::httpserver {

class Router;

enum class Runs {
  OnPool,  // the handler pool: the chain may block
  Inline,  // the I/O thread: the chain never waits (see above)
};

struct RouteOptions {
  std::uint64_t bodyLimit = 0;  // 0: the engine's default
  std::optional<Runs> runs;     // unset: the group's (the pool unless it says otherwise)
};

// A prefix with the middleware that its routes run first. Copies share the
// router, not the middleware list.
class Group {
 public:
  Group Sub(std::string_view prefix, HandlerChain middleware = {}) const;
  // Adds middleware for the routes registered through this group from now on.
  void Use(Handler middleware) { chain_.push_back(std::move(middleware)); }
  // Where the routes registered through this group from now on run; sub
  // groups made afterwards inherit it.
  void SetRuns(Runs where) { runs_ = where; }

  void Handle(std::string_view method, std::string_view path, HandlerChain handlers, RouteOptions options = {}) const;
  void GET(std::string_view path, HandlerChain handlers) const { Handle("GET", path, std::move(handlers)); }
  void POST(std::string_view path, HandlerChain handlers) const { Handle("POST", path, std::move(handlers)); }
  void PUT(std::string_view path, HandlerChain handlers) const { Handle("PUT", path, std::move(handlers)); }
  void PATCH(std::string_view path, HandlerChain handlers) const { Handle("PATCH", path, std::move(handlers)); }
  void DELETE(std::string_view path, HandlerChain handlers) const { Handle("DELETE", path, std::move(handlers)); }
  void OPTIONS(std::string_view path, HandlerChain handlers) const { Handle("OPTIONS", path, std::move(handlers)); }
  const std::string& Prefix() const { return prefix_; }

 private:
  friend class Router;
  Group(Router* router, std::string prefix, HandlerChain chain, Runs runs)
      : router_(router), prefix_(std::move(prefix)), chain_(std::move(chain)), runs_(runs) {}
  Router* router_;
  std::string prefix_;
  HandlerChain chain_;
  Runs runs_;
};

struct Match {
  const HandlerChain* chain = nullptr;
  std::uint64_t bodyLimit = 0;  // 0: the engine's default
  Runs runs = Runs::OnPool;
  std::string_view pattern;  // the router's own text: valid while the router lives
  std::map<std::string, std::string> params;
};

class Router {
 public:
  struct Node;  // one segment of the route tree

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The root group ("" prefix). Middleware added to it with Use applies to
  // routes registered afterwards and to the fallback.
  Group& Root() { return root_; }
  // Handlers for requests that no route matches (after the root middleware).
  void NoRoute(HandlerChain handlers, Runs runs = Runs::OnPool);
  Runs NoRouteRuns() const { return noRouteRuns_; }

  // Registers a full chain; throws std::logic_error for a duplicate or
  // malformed pattern (a programming error found at start-up).
  void Add(std::string_view method, std::string_view pattern, HandlerChain chain, RouteOptions options = {});

  std::optional<Match> Find(std::string_view method, std::string_view path) const;
  // Runs the matching chain, or the fallback.
  void Dispatch(Context& ctx) const;
  // The same with the match already found (none: the fallback).
  void Dispatch(Context& ctx, std::optional<Match> match) const;
  // Every registered route as "METHOD pattern", sorted; for listings and tests.
  std::vector<std::string> Routes() const;

 private:
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  Group root_;
  HandlerChain noRoute_;
  Runs noRouteRuns_ = Runs::OnPool;
  std::vector<std::string> routes_;
};

}  // namespace zelk::httpserver
