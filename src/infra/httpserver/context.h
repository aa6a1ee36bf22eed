// One request on its way through a handler chain.
//
// Handlers run in order; a handler may call Next() to run the rest of the
// chain at that point (and continue after it), or Abort() to stop the chain.
// The context is used by one thread at a time.
#pragma once

#include <httplib.h>

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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

class Context {
 public:
  Context(const httplib::Request& req, httplib::Response& res, Listener listener,
          const httplib::ContentReader* reader = nullptr);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const httplib::Request& Request() const { return req_; }
  httplib::Response& Response() { return res_; }
  Listener From() const { return listener_; }

  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  // The route pattern that matched ("/v/api/v1/item/:guid"), empty for the fallback.
  const std::string& FullPath() const { return fullPath_; }
  std::string Param(std::string_view name) const;
  std::string Query(std::string_view name) const;
  std::string Header(std::string_view name) const;
  std::string Cookie(std::string_view name) const;

  // The whole request body, read at most once. A request with neither a
  // length nor chunked encoding has an empty body. A body over `limit` bytes
  // or one the client stopped sending is an error, and the connection is
  // closed after the answer (the rest of the body is never read).
  Expected<std::string> Body(std::size_t limit = 16u << 20);
  // Whether body bytes follow the headers.
  bool HasBody() const;
  // The declared length; none when absent or not a plain number.
  std::optional<std::uint64_t> ContentLength() const;
  const httplib::ContentReader* Reader() const { return reader_; }
  bool BodyConsumed() const { return bodyConsumed_; }
  void MarkBodyConsumed() { bodyConsumed_ = true; }
  // The connection is closed once the answer is written; whatever the client
  // still sends is never read. For answers to requests whose body is refused.
  void CloseAfterAnswer() {
    closeAfterAnswer_ = true;
    bodyConsumed_ = true;
  }
  bool ClosesAfterAnswer() const { return closeAfterAnswer_; }

  void Next();
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  // Per-request values shared along the chain.
  void Set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  const std::any* Get(std::string_view key) const;

  void Status(int status) { res_.status = status; }
  void SetHeader(const std::string& key, const std::string& value) { res_.set_header(key, value); }
  void String(int status, std::string body, const std::string& contentType = "text/plain; charset=utf-8");
  void JSON(int status, const nlohmann::ordered_json& body);
  void JSON(int status, const nlohmann::json& body);
  void Redirect(int status, const std::string& location);
  bool Written() const { return written_; }

  // Used by the router.
  void Start(const HandlerChain* chain, std::string fullPath, std::map<std::string, std::string> params);

 private:
  const httplib::Request& req_;
  httplib::Response& res_;
  Listener listener_;
  const httplib::ContentReader* reader_;
  const HandlerChain* chain_ = nullptr;
  std::size_t index_ = 0;
  bool aborted_ = false;
  bool written_ = false;
  bool bodyConsumed_ = false;
  bool closeAfterAnswer_ = false;
  std::optional<std::string> body_;
  std::string fullPath_;
  std::map<std::string, std::string> params_;
  std::map<std::string, std::any, std::less<>> values_;
};

}  // namespace zelk::httpserver
