// Routes requests to handler chains.
//
// Patterns are made of "/"-separated segments: literals, ":name" parameters
// (one segment) and a final "*name" wildcard (the rest of the path, with its
// leading "/"). Matching is case-sensitive and prefers, segment by segment, a
// literal over a parameter over a wildcard, backtracking when a branch leads
// nowhere. HEAD requests use the GET routes.
//
// A route may carry its own request-body limit (bytes; 0 takes the engine's
// default): the engine refuses a longer declared body with 413 before the
// chain runs, and stops reading a longer streamed one.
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

// A prefix with the middleware that its routes run first. Copies share the
// router, not the middleware list.
class Group {
 public:
  Group Sub(std::string_view prefix, HandlerChain middleware = {}) const;
  // Adds middleware for the routes registered through this group from now on.
  void Use(Handler middleware) { chain_.push_back(std::move(middleware)); }

  void Handle(std::string_view method, std::string_view path, HandlerChain handlers, std::uint64_t bodyLimit = 0) const;
  void GET(std::string_view path, HandlerChain handlers) const { Handle("GET", path, std::move(handlers)); }
  void POST(std::string_view path, HandlerChain handlers) const { Handle("POST", path, std::move(handlers)); }
  void PUT(std::string_view path, HandlerChain handlers) const { Handle("PUT", path, std::move(handlers)); }
  void PATCH(std::string_view path, HandlerChain handlers) const { Handle("PATCH", path, std::move(handlers)); }
  void DELETE(std::string_view path, HandlerChain handlers) const { Handle("DELETE", path, std::move(handlers)); }
  void OPTIONS(std::string_view path, HandlerChain handlers) const { Handle("OPTIONS", path, std::move(handlers)); }
  const std::string& Prefix() const { return prefix_; }

 private:
  friend class Router;
  Group(Router* router, std::string prefix, HandlerChain chain)
      : router_(router), prefix_(std::move(prefix)), chain_(std::move(chain)) {}
  Router* router_;
  std::string prefix_;
  HandlerChain chain_;
};

struct Match {
  const HandlerChain* chain = nullptr;
  std::uint64_t bodyLimit = 0;  // 0: the engine's default
  std::string pattern;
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
  void NoRoute(HandlerChain handlers);

  // Registers a full chain; throws std::logic_error for a duplicate or
  // malformed pattern (a programming error found at start-up).
  void Add(std::string_view method, std::string_view pattern, HandlerChain chain, std::uint64_t bodyLimit = 0);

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
  std::vector<std::string> routes_;
};

}  // namespace zelk::httpserver
