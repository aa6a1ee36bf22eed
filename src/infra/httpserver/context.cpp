#include "infra/httpserver/context.h"

#include <charconv>

namespace zelk::httpserver {

Context::Context(const httplib::Request& req, httplib::Response& res, Listener listener,
                 const httplib::ContentReader* reader)
    : req_(req), res_(res), listener_(listener), reader_(reader) {}

void Context::Start(const HandlerChain* chain, std::string fullPath, std::map<std::string, std::string> params) {
  chain_ = chain;
  index_ = 0;
  fullPath_ = std::move(fullPath);
  params_ = std::move(params);
  Next();
}

void Context::Next() {
  while (chain_ && index_ < chain_->size() && !aborted_) {
    const Handler& h = (*chain_)[index_++];
    h(*this);
  }
}

std::string Context::Param(std::string_view name) const {
  auto it = params_.find(std::string(name));
  return it == params_.end() ? std::string() : it->second;
}

std::string Context::Query(std::string_view name) const { return req_.get_param_value(std::string(name).c_str()); }

std::string Context::Header(std::string_view name) const { return req_.get_header_value(std::string(name).c_str()); }

std::string Context::Cookie(std::string_view name) const {
  const std::string header = req_.get_header_value("Cookie");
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
  if (!req_.has_header("Content-Length")) return std::nullopt;
  const std::string text = req_.get_header_value("Content-Length");
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

bool Context::HasBody() const {
  if (const auto declared = ContentLength()) return *declared > 0;
  return req_.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
}

Expected<std::string> Context::Body(std::size_t limit) {
  if (body_) return *body_;
  if (!reader_) {
    bodyConsumed_ = true;
    if (req_.body.size() > limit) return Fail("request body too large");
    body_ = req_.body;
    return *body_;
  }
  if (bodyConsumed_) return Fail("request body already read");
  bodyConsumed_ = true;
  // Without a length or chunks the transport would wait for the client to
  // close before calling the body empty.
  if (!HasBody()) {
    body_ = std::string();
    return *body_;
  }
  if (const auto declared = ContentLength(); declared && *declared > limit) {
    CloseAfterAnswer();
    return Fail("request body too large");
  }
  std::string body;
  bool tooLarge = false;
  const bool complete = (*reader_)([&](const char* data, std::size_t len) {
    if (body.size() + len > limit) {
      tooLarge = true;
      return false;
    }
    body.append(data, len);
    return true;
  });
  if (tooLarge) {
    CloseAfterAnswer();
    return Fail("request body too large");
  }
  const auto declared = ContentLength();
  if (!complete || (declared && body.size() != *declared)) {
    CloseAfterAnswer();
    return Fail("request body incomplete");
  }
  body_ = std::move(body);
  return *body_;
}

const std::any* Context::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Context::String(int status, std::string body, const std::string& contentType) {
  res_.status = status;
  res_.set_content(std::move(body), contentType.c_str());
  written_ = true;
}

void Context::JSON(int status, const nlohmann::ordered_json& body) {
  String(status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
         "application/json; charset=utf-8");
}

void Context::JSON(int status, const nlohmann::json& body) {
  String(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json; charset=utf-8");
}

void Context::Redirect(int status, const std::string& location) {
  res_.status = status;
  res_.set_header("Location", location);
  written_ = true;
}

}  // namespace zelk::httpserver
