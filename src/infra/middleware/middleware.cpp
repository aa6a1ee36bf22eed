#include "infra/middleware/middleware.h"

#include <arpa/inet.h>

#include <charconv>
#include <exception>
#include <map>
#include <stdexcept>

#include "common/bizerror/bizerror.h"
#include "infra/zlog/zlog.h"

namespace zelk::middleware {
namespace {

constexpr std::int64_t kBusyCode = 1001;
constexpr const char* kBusyMessage = "System busy, please retry later.";

void Answer(httpserver::Context& c, std::int64_t code, const std::string& msg) {
  c.JSON(200, ApiResult(code, msg));
  c.Abort();
}

}  // namespace

nlohmann::ordered_json ApiResult(std::int64_t code, const std::string& msg) {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["msg"] = msg;
  j["data"] = nullptr;
  return j;
}

std::string StatusText(int status) {
  static const std::map<int, const char*> kTexts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kTexts.find(status);
  return it == kTexts.end() ? std::string() : it->second;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsAddress(std::string_view s) {
  // inet_pton wants a terminated text; no address is longer than this.
  char text[INET6_ADDRSTRLEN + 1];
  if (s.empty() || s.size() >= sizeof text) return false;
  s.copy(text, s.size());
  text[s.size()] = '\0';
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1;
}

// A header's first value in place (every logged-in request asks for two).
std::string_view HeaderIn(const httpserver::Context& c, std::string_view name) {
  const auto& headers = c.Request().headers;
  const auto it = headers.find(name);
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::string ClientIP(const httpserver::Context& c) {
  if (const std::string_view forwarded = HeaderIn(c, "X-Forwarded-For"); !forwarded.empty()) {
    std::string_view rest = forwarded;
    std::string_view first;
    bool valid = true;
    while (valid) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = Trim(rest.substr(0, comma));
      valid = IsAddress(item);
      if (first.empty()) first = item;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (valid) return std::string(first);
  }
  if (const std::string_view real = Trim(HeaderIn(c, "X-Real-IP")); IsAddress(real)) return std::string(real);
  return c.RemoteAddr();
}

void ExceptionHandler(httpserver::Context& c) {
  try {
    c.Next();
  } catch (const std::string& text) {
    Answer(c, kBusyCode, text);
  } catch (const char* text) {
    Answer(c, kBusyCode, text ? text : "");
  } catch (const bizerror::BizError& e) {
    Answer(c, e.Code, e.Message);
  } catch (const std::exception& e) {
    std::string_view what = e.what();
    int status = 0;
    auto [p, ec] = std::from_chars(what.data(), what.data() + what.size(), status);
    if (ec == std::errc() && p == what.data() + what.size() && !what.empty()) {
      if (std::string text = StatusText(status); !text.empty()) return Answer(c, status, text);
    }
    zlog::Entry().WithField("error", std::string(what)).Error("handler failed");
    Answer(c, kBusyCode, kBusyMessage);
  } catch (...) {
    Answer(c, kBusyCode, kBusyMessage);
  }
}

}  // namespace zelk::middleware
