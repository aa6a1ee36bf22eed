/*
 * Checks route matching, registration errors, groups, handler chains and the request and response
 * helpers by running requests through Router::Dispatch in memory. Routes in the matching test get
 * handlers that answer with their own name, so the response body tells which route ran. The chain
 * tests have handlers append to a local vector instead, compare it with the expected order and
 * clear it between requests. The last two tests use Context and Response directly, with no router.
 */
#include "infra/httpserver/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zelk::httpserver {
namespace {

// A handler that answers with its name, so a test sees which route ran.
Handler Named(std::string name) {
  return [name = std::move(name)](Context& ctx) { ctx.String(200, name); };
}

// Runs one request through the router without a network.
struct Dispatched {
  Request req;
  Response res;
  std::string fullPath;
  std::map<std::string, std::string> params;

  // All the work happens in the constructor, so a test that only cares about side effects can
  // create a temporary and drop it. The Context lives only this long, while req and res stay
  // readable as members.
  Dispatched(const Router& router, std::string method, std::string path) {
    req.method = std::move(method);
    req.path = std::move(path);
    Context ctx(req, res, Listener::Test);
    router.Dispatch(ctx);
    // Copied out because ctx ends with the constructor. It is empty when no route matched.
    fullPath = ctx.FullPath();
  }
};

class RouterMatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The patterns overlap on purpose, so that a first choice can fail further down. For "/a/b/c"
    // the literal "b" matches but has only "d" below it, so the router must return to ":x".
    const char* patterns[] = {
        "/v/api/item/list",
        "/v/api/item/:guid",
        "/v/api/item/:guid/play",
        "/v/media/*path",
        "/v/*any",
        "/a/:x/c",
        "/a/b/d",
        "/files",
        "/files/",
        "/",
        "/:lib/static",
        "/p/:id/stream.:format",
        "/p/:id/stream.x.:tail",
        "/p/:id/:other/sub",
    };
    for (const char* p : patterns) router_.Add("GET", p, {Named(p)});
    // The same path as a GET route but with a different answer, so a mix-up of methods shows in
    // the body.
    router_.Add("POST", "/v/api/item/list", {Named("POST /v/api/item/list")});
    router_.NoRoute({[](Context& ctx) { ctx.String(404, "fallback"); }});
  }
  Router router_;
};

TEST_F(RouterMatchTest, LiteralBeforeParamBeforeWildcardWithBacktracking) {
  struct Case {
    const char* method;
    const char* path;
    const char* route;  // the pattern that must answer; "fallback" for none
    std::map<std::string, std::string> params;
  };
  // Prefixed parameters are the subtle cases. "stream.x.y" fits both "stream." and "stream.x.";
  // the longer prefix wins and leaves "y" for tail. "stream.x." would leave tail empty, so
  // matching falls back to "stream." with format "x.". With "/sub" behind it, "stream.mkv" goes
  // whole to ":other", as neither prefixed route continues. A wildcard's value keeps its leading
  // slash.
  const Case cases[] = {
      {"GET", "/v/api/item/list", "/v/api/item/list", {}},
      {"GET", "/v/api/item/abc", "/v/api/item/:guid", {{"guid", "abc"}}},
      {"GET", "/v/api/item/abc/play", "/v/api/item/:guid/play", {{"guid", "abc"}}},
      // The literal "list" leads nowhere for ".../play": back up and try the parameter.
      {"GET", "/v/api/item/list/play", "/v/api/item/:guid/play", {{"guid", "list"}}},
      {"GET", "/v/media/a/b c.mkv", "/v/media/*path", {{"path", "/a/b c.mkv"}}},
      // Backtracking all the way up to a wildcard two levels above.
      {"GET", "/v/api/other", "/v/*any", {{"any", "/api/other"}}},
      {"GET", "/v/api/item/x/y/z", "/v/*any", {{"any", "/api/item/x/y/z"}}},
      {"GET", "/v/api/item/", "/v/*any", {{"any", "/api/item/"}}},  // an empty segment is no parameter
      {"GET", "/a/b/c", "/a/:x/c", {{"x", "b"}}},
      {"GET", "/a/b/d", "/a/b/d", {}},
      {"GET", "/a/z/d", "fallback", {}},
      {"GET", "/files", "/files", {}},
      {"GET", "/files/", "/files/", {}},  // trailing slash is a different route
      {"GET", "/", "/", {}},
      {"GET", "/lib1/static", "/:lib/static", {{"lib", "lib1"}}},
      {"GET", "/V/api/item/list", "fallback", {}},  // case-sensitive
      {"GET", "/v/api/item/LIST", "/v/api/item/:guid", {{"guid", "LIST"}}},
      {"HEAD", "/v/api/item/list", "/v/api/item/list", {}},  // HEAD uses GET routes
      {"POST", "/v/api/item/list", "POST /v/api/item/list", {}},
      {"POST", "/v/api/item/abc", "fallback", {}},
      {"DELETE", "/files", "fallback", {}},
      {"GET", "/nothing/here", "fallback", {}},
      {"GET", "/p/g/stream.mkv", "/p/:id/stream.:format", {{"id", "g"}, {"format", "mkv"}}},
      {"GET", "/p/g/stream.x.y", "/p/:id/stream.x.:tail", {{"id", "g"}, {"tail", "y"}}},  // longest prefix first
      {"GET", "/p/g/stream.x.", "/p/:id/stream.:format", {{"id", "g"}, {"format", "x."}}},
      {"GET", "/p/g/stream.", "fallback", {}},  // the parameter is never empty
      {"GET", "/p/g/Stream.mkv", "fallback", {}},
      {"GET", "/p/g/stream.mkv/sub", "/p/:id/:other/sub", {{"id", "g"}, {"other", "stream.mkv"}}},
  };
  for (const auto& c : cases) {
    // The cases share the same assertion lines, so a failure has to name the request it belongs
    // to.
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Dispatched r(router_, c.method, c.path);
    EXPECT_EQ(r.res.body, c.route);
    // Converted to std::string so that the text is compared and not two pointers.
    const bool fallback = std::string(c.route) == "fallback";
    EXPECT_EQ(r.res.status, fallback ? 404 : 200);
    // Find gets the same input as Dispatch, and the two must agree. That includes HEAD, which Find
    // itself has to resolve to the GET route.
    auto m = router_.Find(c.method, c.path);
    ASSERT_EQ(m.has_value(), !fallback);
    if (m) {
      EXPECT_EQ(m->params, c.params);
      // FullPath is the registered pattern, not the requested path. It is compared with Find's
      // pattern because c.route holds the handler's name, which for the POST route has the method
      // in front.
      EXPECT_EQ(r.fullPath, m->pattern);
    } else {
      EXPECT_EQ(r.fullPath, "");
    }
  }
}

TEST(RouterTest, BadOrDuplicateRegistrationsThrow) {
  Router router;
  router.Add("GET", "/x/:id", {Named("a")});
  router.Add("GET", "/w/*rest", {Named("a")});
  router.Add("GET", "/z/s.:f", {Named("a")});
  router.Add("POST", "/x/:id", {Named("b")});  // same pattern, other method: fine
  // Several of these clash with the four routes above, so those must be registered first; the
  // others are malformed on their own.
  const std::pair<const char*, const char*> bad[] = {
      {"GET", "/x/:id"},         // duplicate
      {"GET", "/x/:other"},      // one parameter name per position
      {"GET", "/w/*other"},      // duplicate wildcard
      {"GET", "/y/*rest/more"},  // wildcard not last
      {"GET", "/y/*"},           // unnamed wildcard
      {"GET", "/y/:"},           // unnamed parameter
      {"GET", "/y/a.:"},         // unnamed prefixed parameter
      {"GET", "/z/s.:g"},        // one name per prefix and position
      {"GET", "/z/s.:f"},        // duplicate
      {"GET", "no-slash"},      {"GET", ""},
  };
  for (const auto& [method, pattern] : bad) {
    // EXPECT_THROW also accepts classes derived from std::logic_error. The streamed pattern tells
    // which entry failed to throw.
    EXPECT_THROW(router.Add(method, pattern, {Named("z")}), std::logic_error) << pattern;
  }
  // The rejected patterns must leave no route behind. The list comes back sorted by method and
  // pattern, not in order of registration: "/w" was added after "/x".
  EXPECT_EQ(router.Routes(), (std::vector<std::string>{"GET /w/*rest", "GET /x/:id", "GET /z/s.:f", "POST /x/:id"}));
}

TEST(RouterTest, GroupsJoinPrefixesAndRunMiddlewareInOrder) {
  Router router;
  std::vector<std::string> trace;
  // These handlers never call Next, yet the whole chain is expected to run: returning without
  // Abort is enough to go on to the next one. They refer to trace, so they may run only while it
  // exists.
  auto mark = [&](std::string name) { return [&trace, name](Context&) { trace.push_back(name); }; };

  router.Root().Use(mark("root"));
  Group api = router.Root().Sub("/v/api/v1", {mark("api")});
  // Added before the "user" group is made, so that group's routes inherit it.
  api.Use(mark("api-use"));
  // The prefix has no leading slash; joining supplies it, giving "/v/api/v1/user".
  Group user = api.Sub("user", {mark("user")});
  user.GET("/info", {mark("h1"), mark("h2")});
  // A path of "/" keeps its slash, so the route is "/v/api/v1/" and not "/v/api/v1".
  api.POST("/", {mark("post")});
  api.Use(mark("late"));  // applies to routes registered from now on only
  api.GET("/later", {mark("later")});
  // Comes after the last registration, so it must appear in none of the traces below.
  router.Root().Use(mark("root-late"));

  EXPECT_EQ(router.Routes(),
            (std::vector<std::string>{"GET /v/api/v1/later", "GET /v/api/v1/user/info", "POST /v/api/v1/"}));

  Dispatched(router, "GET", "/v/api/v1/user/info");
  EXPECT_EQ(trace, (std::vector<std::string>{"root", "api", "api-use", "user", "h1", "h2"}));
  trace.clear();
  Dispatched(router, "POST", "/v/api/v1/");
  EXPECT_EQ(trace, (std::vector<std::string>{"root", "api", "api-use", "post"}));
  trace.clear();
  Dispatched(router, "GET", "/v/api/v1/later");
  EXPECT_EQ(trace, (std::vector<std::string>{"root", "api", "api-use", "late", "later"}));
  EXPECT_EQ(api.Prefix(), "/v/api/v1");
  EXPECT_EQ(user.Prefix(), "/v/api/v1/user");
}

TEST(RouterTest, AbortStopsTheChainAndNextRunsTheRestThenContinues) {
  Router router;
  std::vector<std::string> trace;
  // Next runs the rest of the chain inside the call, so the parts after it unwind in reverse: the
  // inner handler finishes before the outer one.
  router.Add("GET", "/next",
             {[&](Context& ctx) {
                trace.push_back("outer-before");
                ctx.Next();
                trace.push_back("outer-after");
              },
              [&](Context& ctx) {
                trace.push_back("inner-before");
                ctx.Next();
                trace.push_back("inner-after");
              },
              [&](Context&) { trace.push_back("handler"); }});
  router.Add("GET", "/abort",
             {[&](Context& ctx) {
                trace.push_back("auth");
                ctx.String(401, "no");
                ctx.Abort();
              },
              [&](Context&) { trace.push_back("handler"); }});
  // Abort skips only handlers that have not started. The first one is already waiting in Next, so
  // it gets control back and sees the abort flag set further down.
  router.Add("GET", "/abort-after-next",
             {[&](Context& ctx) {
                ctx.Next();
                trace.push_back("after");
                EXPECT_TRUE(ctx.IsAborted());
              },
              [&](Context& ctx) {
                trace.push_back("stopper");
                ctx.Abort();
              },
              [&](Context&) { trace.push_back("never"); }});

  Dispatched(router, "GET", "/next");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer-before", "inner-before", "handler", "inner-after", "outer-after"}));
  trace.clear();
  // Kept as a named object because the status is read after the dispatch.
  Dispatched r(router, "GET", "/abort");
  EXPECT_EQ(trace, std::vector<std::string>{"auth"});
  EXPECT_EQ(r.res.status, 401);
  trace.clear();
  Dispatched(router, "GET", "/abort-after-next");
  // "after" in the trace also proves that the IsAborted check inside the handler was reached.
  EXPECT_EQ(trace, (std::vector<std::string>{"stopper", "after"}));
}

TEST(RouterTest, FallbackRunsBehindRootMiddleware) {
  Router router;
  std::vector<std::string> trace;
  // Root middleware sees requests that match no route as well, and by aborting it can keep the
  // fallback from running, as "/blocked" shows.
  router.Root().Use([&](Context& ctx) {
    trace.push_back("root:" + ctx.Path());
    if (ctx.Path() == "/blocked") {
      ctx.String(403, "blocked");
      ctx.Abort();
    }
  });
  router.NoRoute({[&](Context& ctx) {
    trace.push_back("fallback");
    ctx.String(404, "nope");
  }});
  Dispatched r(router, "GET", "/missing");
  EXPECT_EQ(trace, (std::vector<std::string>{"root:/missing", "fallback"}));
  EXPECT_EQ(r.res.status, 404);
  EXPECT_EQ(r.fullPath, "");
  trace.clear();
  Dispatched blocked(router, "GET", "/blocked");
  EXPECT_EQ(trace, std::vector<std::string>{"root:/blocked"});
  EXPECT_EQ(blocked.res.status, 403);

  // No fallback at all: nothing is written and the engine's 404 applies.
  Router bare;
  Dispatched none(bare, "GET", "/x");
  // A status of -1 means that no handler has set one.
  EXPECT_EQ(none.res.status, -1);
}

TEST(ContextTest, RequestHelpersAndValues) {
  Request req;
  Response res;
  req.method = "POST";
  req.path = "/p";
  // Covers quotes, which are stripped, extra spaces after a semicolon, an empty value and a name
  // without "=". The last two read as "", just like a missing cookie, so a caller can't tell them
  // apart by the value.
  req.headers.emplace("Cookie", "a=1; token=\"abc\";  empty=; flag");
  req.headers.emplace("X-Test", "yes");
  req.params.emplace("q", "v");
  req.body = "0123456789";
  Context ctx(req, res, Listener::Unix);
  EXPECT_EQ(ctx.From(), Listener::Unix);
  EXPECT_EQ(ctx.Cookie("token"), "abc");
  EXPECT_EQ(ctx.Cookie("a"), "1");
  EXPECT_EQ(ctx.Cookie("empty"), "");
  EXPECT_EQ(ctx.Cookie("flag"), "");
  EXPECT_EQ(ctx.Cookie("missing"), "");
  EXPECT_EQ(ctx.Header("x-test"), "yes");
  EXPECT_EQ(ctx.Query("q"), "v");
  EXPECT_EQ(ctx.Query("none"), "");

  // The body has 10 bytes. Being refused for a limit of 9 must not use it up: the next call still
  // returns all of it.
  EXPECT_FALSE(ctx.Body(9));  // over the limit
  auto body = ctx.Body();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "0123456789");
  EXPECT_TRUE(ctx.BodyConsumed());

  // Stored explicitly as std::string, since any_cast needs the exact type; a bare literal would be
  // held as const char* and the cast below would throw.
  ctx.Set("user", std::string("u1"));
  ASSERT_NE(ctx.Get("user"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*ctx.Get("user")), "u1");
  EXPECT_EQ(ctx.Get("other"), nullptr);

  // ordered_json keeps the keys in the order written, which the exact text comparison relies on;
  // plain json would sort them to code, data, msg.
  ctx.JSON(201, nlohmann::ordered_json{{"msg", ""}, {"code", 0}, {"data", nullptr}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, R"({"msg":"","code":0,"data":null})");
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(ctx.Written());
  ctx.Redirect(302, "/v");
  EXPECT_EQ(res.Header("Location"), "/v");
}

// What the chain reads back of an answer carrying shared fields; the wire
// form is in the limits tests.
TEST(ContextTest, SharedFieldsReadBackAndGiveWayToOwnOnes) {
  // Static because a Response keeps a pointer to the set it shares, so the set must outlive it.
  static const FieldSet kFirst(Fields{{"X-A", "first a"}, {"X-B", "first b"}, {"X-B", "first b2"}});
  static const FieldSet kSecond(Fields{{"X-A", "second a"}});
  // Rendering keeps the order and repeated names, and ends each field with CRLF.
  EXPECT_EQ(kFirst.Rendered(), "X-A: first a\r\nX-B: first b\r\nX-B: first b2\r\n");

  Response res;
  res.SetHeader("x-a", "own a");
  res.Share(kFirst);
  EXPECT_EQ(res.Header("X-A"), "first a");  // a later set replaces the own field
  EXPECT_EQ(res.Header("x-b"), "first b");
  // Whichever comes later wins: this own field now hides both shared X-B values.
  res.SetHeader("X-B", "own b");
  EXPECT_EQ(res.Header("X-B"), "own b");
  // Another set: the first one's fields that nothing hid become own fields.
  Response other;
  other.Share(kFirst);
  other.Share(kSecond);
  EXPECT_EQ(other.shared, &kSecond);
  EXPECT_EQ(other.Header("X-A"), "second a");
  // Both X-B values moved over from the first set, while its X-A was dropped because the second
  // set has that name.
  EXPECT_EQ(other.headers.count("X-B"), 2u);
  EXPECT_EQ(other.headers.count("X-A"), 0u);
}

}  // namespace
}  // namespace zelk::httpserver
