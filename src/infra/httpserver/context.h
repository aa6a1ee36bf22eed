// One request on its way through a handler chain.
//
// Handlers run in order; a handler may call Next() to run the rest of the
// chain at that point (and continue after it), or Abort() to stop the chain.
// The context is used by one thread at a time: handlers run on the engine's
// handler pool, where they may block, unless their route was registered to
// run inline on an I/O thread (see Runs in router.h and RunOnPool).
//
// Nothing here names the transport: the engine fills a Request, the chain
// fills a Response, and the engine writes it.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/errors/errors.h"

namespace zelk::httpserver {

class Context;
using Handler = std::function<void(Context&)>;
using HandlerChain = std::vector<Handler>;

// Which listener a request came in on.
enum class Listener { Tcp, Unix, Test };

// Orders header names ignoring letter case.
struct FieldLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
// Header fields; repeated names keep their arrival order.
using Fields = std::multimap<std::string, std::string, FieldLess>;

struct Request {
  std::string method;
  std::string target;                              // as sent: the path with its query, still encoded
  std::string path;                                // the target's path, percent-decoded
  std::multimap<std::string, std::string> params;  // the query, decoded
  Fields headers;
  std::string remoteAddr;  // empty on the unix socket
  int version = 11;        // 10 for HTTP/1.0
  // A body the engine read whole before the chain ran (small declared
  // bodies), or one a test sets.
  std::string body;
  bool bodyRead = true;  // false while body bytes wait in the connection

  // The first value of a header, empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }
};

// The status and headers of an answer that its body source gives before the
// body (see Context::Defer).
struct Head {
  int status = 200;
  Fields headers;
  std::optional<std::uint64_t> length;  // sent as Content-Length; none: chunked
};

// A body sent piece by piece as the client takes it (files, relays).
//
// The engine calls Pull for the next piece only once the previous one was
// written (so a slow client slows the source down), never two at once. Pull
// answers by calling `deliver` exactly once, from any thread, now or later. A
// source that says Blocking() is pulled on the handler pool (it may read a
// file); any other is pulled on an I/O thread and must not block: it delivers
// when its bytes arrive, holding no thread while it waits. Cancel runs once
// when the answer ends early (the client went away, the engine stops); a
// delivery after it is ignored. The source is released when the answer ends.
class BodySource {
 public:
  struct Piece {
    std::string data;
    bool end = false;     // no piece follows (data may still hold bytes)
    bool failed = false;  // cut the connection: the body cannot be completed
    // The first piece of a deferred answer carries its head.
    std::optional<httpserver::Head> head;
  };
  using Deliver = std::function<void(Piece)>;

  virtual ~BodySource() = default;
  virtual bool Blocking() const { return false; }
  virtual void Pull(Deliver deliver) = 0;
  virtual void Cancel() {}
};

// Fields that many answers carry unchanged (the API's cross-origin fields),
// made once and then never changed: an answer points to the set instead of
// copying each field, and the engine writes the text rendered here. A set
// must outlive every answer that carries it (a static one does).
class FieldSet {
 public:
  explicit FieldSet(Fields fields);
  FieldSet(const FieldSet&) = delete;
  FieldSet& operator=(const FieldSet&) = delete;

  const Fields& All() const { return fields_; }
  // Every field as the engine writes it: "name: value\r\n".
  std::string_view Rendered() const { return rendered_; }

 private:
  const Fields fields_;
  const std::string rendered_;
};

struct Response {
  int status = -1;  // -1: nothing answered (the engine sends 404)
  // The answer's own fields; a field here hides the shared ones of its name.
  Fields headers;
  // Shared fields the answer carries besides `headers` (see Share); not owned.
  const FieldSet* shared = nullptr;
  std::string body;
  // When set, the body comes from here instead; `length` (when known) is
  // sent as Content-Length, else the body is chunked.
  std::shared_ptr<BodySource> source;
  std::optional<std::uint64_t> length;
  // The source's first piece brings the status and headers (Context::Defer).
  bool deferred = false;

  // Replaces every value of `name`.
  void SetHeader(const std::string& name, const std::string& value);
  // Adds one more value of `name`.
  void AddHeader(const std::string& name, const std::string& value);
  // The first value of `name`, own fields before shared ones; empty when absent.
  std::string Header(std::string_view name) const;
  // Carries the fields of `set`, replacing those of the same names set
  // before, as SetHeader of each would; later fields replace them in turn.
  void Share(const FieldSet& set);
};

// What a context asks of the connection its request came on. The engine
// implements it; tests may leave it out (the body is then Request::body).
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The next body bytes (at most `n`), 0 at its end. Fails when the body is
  // over the route's limit, arrives too slowly or is cut.
  virtual Expected<std::size_t> ReadBody(char* buf, std::size_t n) = 0;
  // True when the client has closed its connection or it failed.
  virtual bool ClientGone() = 0;
};

// The text Context::JSON sends for `body` (invalid UTF-8 replaced).
std::string JsonText(const nlohmann::ordered_json& body);

class Context {
 public:
  Context(httpserver::Request& req, httpserver::Response& res, Listener listener, Exchange* exchange = nullptr);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const httpserver::Request& Request() const { return req_; }
  httpserver::Response& Response() { return res_; }
  Listener From() const { return listener_; }

  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  const std::string& Target() const { return req_.target; }
  const std::string& RemoteAddr() const { return req_.remoteAddr; }
  // The route pattern that matched ("/v/api/v1/item/:guid"), empty for the fallback.
  std::string_view FullPath() const { return fullPath_; }
  std::string Param(std::string_view name) const;
  std::string Query(std::string_view name) const;
  std::string Header(std::string_view name) const { return req_.Header(name); }
  // Replaces every value of a request header (routes that take a header
  // from the query for clients that cannot set it).
  void SetRequestHeader(const std::string& name, const std::string& value) {
    req_.headers.erase(name);
    req_.headers.emplace(name, value);
  }
  std::string Cookie(std::string_view name) const;

  // The whole request body, read at most once. A request with neither a
  // length nor chunked encoding has an empty body. A body over `limit` bytes
  // or one the client stopped sending is an error, and the connection is
  // closed after the answer (the rest of the body is never read).
  Expected<std::string> Body(std::size_t limit = 16u << 20);
  // The body piece by piece, for bodies that go to disk: the next bytes into
  // `buf`, 0 at the end. Limited by the route's body limit. Not mixed with
  // Body().
  Expected<std::size_t> ReadBody(char* buf, std::size_t n);
  // Whether body bytes follow the headers.
  bool HasBody() const;
  // The declared length; none when absent or not a plain number.
  std::optional<std::uint64_t> ContentLength() const;
  bool BodyConsumed() const { return bodyConsumed_; }
  void MarkBodyConsumed() { bodyConsumed_ = true; }
  // The connection is closed once the answer is written; whatever the client
  // still sends is never read. For answers to requests whose body is refused.
  void CloseAfterAnswer() {
    closeAfterAnswer_ = true;
    bodyConsumed_ = true;
  }
  bool ClosesAfterAnswer() const { return closeAfterAnswer_; }
  // True when the client went away (for handlers that wait on something else).
  bool ClientGone() const { return exchange_ && exchange_->ClientGone(); }

  void Next();
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  // True while the chain runs on an I/O thread (a route declared inline).
  bool OnIoThread() const { return onIoThread_; }
  // For a handler of an inline chain that finds it would have to wait (a
  // value that is not in memory): ends the chain here, and the engine runs
  // the whole chain again on the handler pool with a fresh answer. So the
  // handlers before it must have done nothing outside this context that a
  // second run would repeat (no records, no writes). False when the chain
  // already runs where it may wait: the caller goes on and waits.
  bool RunOnPool();
  bool WantsPool() const { return wantsPool_; }
  // Used by the engine: the chain runs on an I/O thread.
  void MarkOnIoThread() { onIoThread_ = true; }

  // Per-request values shared along the chain.
  void Set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  const std::any* Get(std::string_view key) const;

  void Status(int status) { res_.status = status; }
  void SetHeader(const std::string& key, const std::string& value) { res_.SetHeader(key, value); }
  void String(int status, std::string body, const std::string& contentType = "text/plain; charset=utf-8");
  void JSON(int status, const nlohmann::ordered_json& body);
  void JSON(int status, const nlohmann::json& body);
  // A JSON answer whose text is made already (answers rendered once).
  void JSONText(int status, std::string body);
  void Redirect(int status, const std::string& location);
  // Answers `status` with a body from `source` (see BodySource); `length`
  // when known. The status and headers go out before the first piece.
  void Stream(int status, const std::string& contentType, std::optional<std::uint64_t> length,
              std::shared_ptr<BodySource> source);
  // Leaves the whole answer to `source`, whose first piece carries the head
  // (its fields replace those of the same name the chain set); the chain ends without
  // waiting for it. A source that fails before its head gets 502. For answers
  // that wait on another service (relays) without holding a thread.
  void Defer(std::shared_ptr<BodySource> source);
  bool Written() const { return written_; }

  // Used by the router.
  // `fullPath` is the router's text, which outlives every request.
  void Start(const HandlerChain* chain, std::string_view fullPath, std::map<std::string, std::string> params);

 private:
  httpserver::Request& req_;
  httpserver::Response& res_;
  Listener listener_;
  Exchange* exchange_;
  const HandlerChain* chain_ = nullptr;
  std::size_t index_ = 0;
  bool aborted_ = false;
  bool onIoThread_ = false;
  bool wantsPool_ = false;
  bool written_ = false;
  bool bodyConsumed_ = false;
  bool closeAfterAnswer_ = false;
  std::size_t bodyOffset_ = 0;  // of a body read whole, handed out by ReadBody
  std::optional<std::string> body_;
  std::string_view fullPath_;
  std::map<std::string, std::string> params_;
  std::map<std::string, std::any, std::less<>> values_;
};

}  // namespace zelk::httpserver
