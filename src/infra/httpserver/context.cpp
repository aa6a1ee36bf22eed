/*
 * Runs a request through a chain of handlers that share one context for reading the request and
 * filling in the answer. Start sets the chain and Next walks it; handlers fetch parameters,
 * cookies or the body, then record an answer in the response, which sets written_. Header names
 * compare without regard to case, and a response may point at a prebuilt field set whose values
 * its own fields of the same name hide. Body data comes from memory or from the exchange, with
 * bodyConsumed_ noting that reading has begun.
 */
#include "infra/httpserver/context.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "infra/httpserver/wire.h"
#include "infra/textx/textx.h"

namespace zelk::httpserver {

// Orders names so that "Content-Type" and "content-type" are equivalent keys. When one name is a
// prefix of the other, the shorter sorts first.
bool FieldLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Header names are ASCII; the C library's tolower (a call per character,
    // minding the locale) was the busiest function of a small request.
    const auto x = static_cast<unsigned char>(textx::AsciiLower(a[i]));
    const auto y = static_cast<unsigned char>(textx::AsciiLower(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// The text is rendered once, here. The lambda reads fields_, so fields_ has to be declared before
// rendered_ in the class: members are initialised in declaration order.
FieldSet::FieldSet(Fields fields)
    : fields_(std::move(fields)), rendered_([this] {
        std::string text;
        wire::AppendFields(text, fields_);
        return text;
      }()) {}

void Response::SetHeader(const std::string& name, const std::string& value) {
  headers.erase(name);
  headers.emplace(name, value);
}

void Response::AddHeader(const std::string& name, const std::string& value) {
  // The shared values of `name` stay: they move to the answer's own fields,
  // which would otherwise hide them.
  if (shared && !headers.contains(name)) {
    // With a shared "Vary: Origin", adding "Vary: Accept" leaves both values in the answer's own
    // fields.
    const auto [from, to] = shared->All().equal_range(name);
    for (auto it = from; it != to; ++it) headers.emplace(it->first, it->second);
  }
  headers.emplace(name, value);
}

std::string Response::Header(std::string_view name) const {
  if (auto it = headers.find(name); it != headers.end()) return it->second;
  if (shared) {
    if (auto it = shared->All().find(name); it != shared->All().end()) return it->second;
  }
  return std::string();
}

// Makes the values of the set win over own fields set so far; own fields set later hide them
// again. Only the address is kept, so the set must outlive its use by this response.
void Response::Share(const FieldSet& set) {
  if (shared == &set) {
    for (const auto& field : set.All()) headers.erase(field.first);
    return;
  }
  // One set at a time: the fields of a set carried before become the
  // answer's own, unless own fields hide them.
  if (shared) {
    const Fields& old = shared->All();
    for (auto it = old.begin(); it != old.end();) {
      // Steps over a whole group of equal names at once. Copying value by value would make the
      // first copy look like an own field and drop the rest of the group.
      const auto end = old.upper_bound(it->first);
      if (!headers.contains(it->first)) headers.insert(it, end);
      it = end;
    }
  }
  if (!headers.empty()) {
    for (const auto& field : set.All()) headers.erase(field.first);
  }
  shared = &set;
}

Context::Context(httpserver::Request& req, httpserver::Response& res, Listener listener, Exchange* exchange)
    : req_(req), res_(res), listener_(listener), exchange_(exchange) {}

// Keeps a pointer to the chain, which must stay alive while handlers run. aborted_ is not reset
// here, so a context still aborted runs no handler.
void Context::Start(const HandlerChain* chain, std::string_view fullPath, std::map<std::string, std::string> params) {
  chain_ = chain;
  index_ = 0;
  fullPath_ = fullPath;
  params_ = std::move(params);
  Next();
}

void Context::Next() {
  while (chain_ && index_ < chain_->size() && !aborted_) {
    // The index moves on before the call, so a handler may call Next() itself to run the rest and
    // then do work after it. In a chain of three, if the first does so, the index is 3 on return
    // and the outer loop ends. A handler that just returns is followed by the next one.
    const Handler& h = (*chain_)[index_++];
    h(*this);
  }
}

// True means the chain has been stopped and a pool run requested, so the calling handler should
// return at once. False means the handler is already off the I/O thread and can carry on.
bool Context::RunOnPool() {
  if (!onIoThread_) return false;
  wantsPool_ = true;
  aborted_ = true;
  return true;
}

std::string Context::Param(std::string_view name) const {
  auto it = params_.find(std::string(name));
  return it == params_.end() ? std::string() : it->second;
}

std::string Context::Query(std::string_view name) const {
  auto it = req_.params.find(std::string(name));
  return it == req_.params.end() ? std::string() : it->second;
}

// Returns the first match, comparing names case-sensitively. For a header of a=1; b="x y", asking
// for b skips the space after the semicolon, drops the quotes and yields x y. Parts without an
// equals sign are passed over.
std::string Context::Cookie(std::string_view name) const {
  const std::string header = req_.Header("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (part.substr(0, eq) == name) {
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

std::optional<std::uint64_t> Context::ContentLength() const {
  if (!req_.HasHeader("Content-Length")) return std::nullopt;
  const std::string text = req_.Header("Content-Length");
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be one decimal number that fits 64 bits: "12a", "+5" and an overflowing
  // value all count as no length.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

bool Context::HasBody() const {
  if (const auto declared = ContentLength()) return *declared > 0;
  return req_.Header("Transfer-Encoding").find("chunked") != std::string::npos;
}

// Reads the whole body and caches it in body_, so later calls get the same text. Once ReadBody has
// taken data from the exchange, this fails, as the start of the body is gone.
Expected<std::string> Context::Body(std::size_t limit) {
  if (body_) return *body_;
  if (req_.bodyRead || !exchange_) {
    bodyConsumed_ = true;
    if (req_.body.size() > limit) return Fail("request body too large");
    body_ = req_.body;
    return *body_;
  }
  if (bodyConsumed_) return Fail("request body already read");
  bodyConsumed_ = true;
  // Without a length or chunks there is no body: nothing is waited for.
  if (!HasBody()) {
    body_ = std::string();
    return *body_;
  }
  // Refuses on the declared length before reading anything. The unread bytes would otherwise sit
  // in front of the next request on the connection, hence the close.
  if (const auto declared = ContentLength(); declared && *declared > limit) {
    CloseAfterAnswer();
    return Fail("request body too large");
  }
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto got = exchange_->ReadBody(buf, sizeof buf);
    if (!got) {
      CloseAfterAnswer();
      return Fail(got.error());
    }
    if (*got == 0) break;
    // Chunked bodies declare no length, so the limit is checked before each append: with a limit
    // of 20000, pieces of 16384 and 5000 bytes fail at the second.
    if (body.size() + *got > limit) {
      CloseAfterAnswer();
      return Fail("request body too large");
    }
    body.append(buf, *got);
  }
  body_ = std::move(body);
  return *body_;
}

Expected<std::size_t> Context::ReadBody(char* buf, std::size_t n) {
  if (req_.bodyRead || !exchange_) {
    bodyConsumed_ = true;
    // The inner min keeps the unsigned subtraction from wrapping. With a 10-byte body, offset 8
    // and n 4, this copies 2 bytes; the next call returns 0, which marks the end.
    const std::size_t len = std::min(n, req_.body.size() - std::min(bodyOffset_, req_.body.size()));
    std::copy_n(req_.body.data() + bodyOffset_, len, buf);
    bodyOffset_ += len;
    return len;
  }
  bodyConsumed_ = true;
  if (!HasBody()) return std::size_t{0};
  auto got = exchange_->ReadBody(buf, n);
  if (!got) CloseAfterAnswer();
  return got;
}

// Returns a pointer to the stored value itself, or null when the key is absent.
const std::any* Context::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Context::String(int status, std::string body, const std::string& contentType) {
  res_.status = status;
  res_.body = std::move(body);
  // Clears what an earlier Stream or Defer left, so the text becomes the answer.
  res_.source.reset();
  res_.deferred = false;
  res_.SetHeader("Content-Type", contentType);
  written_ = true;
}

void Context::Stream(int status, const std::string& contentType, std::optional<std::uint64_t> length,
                     std::shared_ptr<BodySource> source) {
  res_.status = status;
  res_.body.clear();
  res_.source = std::move(source);
  res_.length = length;
  res_.deferred = false;
  // An empty type leaves any Content-Type already set in place.
  if (!contentType.empty()) res_.SetHeader("Content-Type", contentType);
  written_ = true;
}

void Context::Defer(std::shared_ptr<BodySource> source) {
  res_.status = 200;
  res_.body.clear();
  res_.source = std::move(source);
  res_.length.reset();
  res_.deferred = true;
  written_ = true;
}

namespace {
// Made once: every JSON answer names it.
const std::string& JsonType() {
  static const std::string type = "application/json; charset=utf-8";
  return type;
}
}  // namespace

std::string JsonText(const nlohmann::ordered_json& body) {
  // By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead, so a stray
  // byte in a string does not cost the whole answer. An indent of -1 gives compact output.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Context::JSON(int status, const nlohmann::ordered_json& body) {
  String(status, JsonText(body), JsonType());
}

// Unlike ordered_json, which keeps insertion order, this type writes object keys sorted.
void Context::JSON(int status, const nlohmann::json& body) {
  String(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), JsonType());
}

void Context::JSONText(int status, std::string body) {
  String(status, std::move(body), JsonType());
}

void Context::Redirect(int status, const std::string& location) {
  res_.status = status;
  // Replaces an earlier Location, so a second redirect does not leave two.
  res_.SetHeader("Location", location);
  written_ = true;
}

}  // namespace zelk::httpserver
