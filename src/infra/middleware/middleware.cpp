#include "infra/middleware/middleware.h"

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
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {414, "Request URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = kTexts.find(status);
  return it == kTexts.end() ? std::string() : it->second;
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
