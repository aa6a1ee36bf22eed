/*
 * Turns exceptions that escape a handler into a JSON envelope, and decides which address a request
 * counts as coming from. For the address, the forwarding headers matter only once the peer proves
 * to be this machine: loopback is settled by parsing alone, anything else is looked up in the
 * interface list. That list is either the bound one, shared between requests and reread when
 * stale, or a temporary one read for a single question. Addresses are compared in binary, so
 * different spellings of one IPv6 address match.
 */
#include "infra/middleware/middleware.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/bizerror/bizerror.h"
#include "infra/textx/textx.h"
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
  // The ordered type keeps insertion order; the plain json type would sort the keys and put "data"
  // before "msg".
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
  // The empty answer for an unknown number is also how ExceptionHandler tells a status from some
  // other number.
  auto it = kTexts.find(status);
  return it == kTexts.end() ? std::string() : it->second;
}

namespace {

// The address in binary, family first; none when `s` is no address.
struct Parsed {
  int family = 0;
  // Network byte order, as inet_pton writes it. An IPv4 address fills the first 4 bytes and leaves
  // the rest zero.
  unsigned char bytes[sizeof(in6_addr)] = {};
};
std::optional<Parsed> ParseAddress(std::string_view s) {
  // inet_pton wants a terminated text; no address is longer than this.
  char text[INET6_ADDRSTRLEN + 1];
  // One byte is kept for the terminator. The empty peer of a unix socket ends here too, so it
  // never counts as this machine.
  if (s.empty() || s.size() >= sizeof text) return std::nullopt;
  s.copy(text, s.size());
  text[s.size()] = '\0';
  Parsed p;
  if (inet_pton(AF_INET, text, p.bytes) == 1) {
    p.family = AF_INET;
  } else if (inet_pton(AF_INET6, text, p.bytes) == 1) {
    p.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return p;
}

syncx::Bound<InterfaceAddresses> boundInterfaceAddresses;

// Whether the address is one of this machine's interfaces.
bool InterfaceAddress(const Parsed& address) {
  if (InterfaceAddresses* bound = boundInterfaceAddresses.Get()) return bound->Contains(address.family, address.bytes);
  // A new list has never been read, so this Contains asks the system at once, and the result is
  // dropped on return.
  InterfaceAddresses once;
  return once.Contains(address.family, address.bytes);
}

bool ThisMachine(std::string_view peer) {
  const auto p = ParseAddress(peer);
  if (!p) return false;
  if (p->family == AF_INET && p->bytes[0] == 127) return true;
  if (p->family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(p->bytes))) return true;
  return InterfaceAddress(*p);
}

// The last value of a header (a proxy appends its own field or entry).
std::string_view LastHeader(const httpserver::Context& c, std::string_view name) {
  const auto [first, last] = c.Request().headers.equal_range(name);
  // Stepping back from the end of the range picks the last field of that name. The view points at
  // the stored value and makes no copy.
  return first == last ? std::string_view() : std::string_view(std::prev(last)->second);
}

}  // namespace

bool InterfaceAddresses::Contains(int family, const unsigned char* address) {
  constexpr auto kReadEvery = std::chrono::seconds(5);
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // The default time point means "never read"; without that test, a clock still under 5 s would
  // make an empty list look fresh. A list read at 100 s serves a question at 104 s and is read
  // again at 105 s.
  if (readAt_ == std::chrono::steady_clock::time_point{} || now - readAt_ >= kReadEvery) {
    struct ifaddrs* list = nullptr;
    // When the read fails, the old list and its time both stay, so the next call tries again
    // instead of waiting out the interval.
    if (::getifaddrs(&list) == 0) {
      own_.clear();
      for (auto* i = list; i != nullptr; i = i->ifa_next) {
        // An interface without an address is listed with a null pointer here.
        if (i->ifa_addr == nullptr) continue;
        Address a;
        a.family = i->ifa_addr->sa_family;
        if (a.family == AF_INET) {
          std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, sizeof(in_addr));
        } else if (a.family == AF_INET6) {
          std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, sizeof(in6_addr));
        } else {
          continue;
        }
        own_.push_back(a);
      }
      ::freeifaddrs(list);
      readAt_ = now;
    }
  }
  // The family decides how many bytes count: 4 for IPv4, 16 for IPv6. It is compared first below,
  // so an IPv4 address cannot match the start of an IPv6 one.
  const std::size_t size = family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
  return std::any_of(own_.begin(), own_.end(), [&](const Address& a) {
    return a.family == family && std::memcmp(a.bytes.data(), address, size) == 0;
  });
}

InterfaceAddressesBinding BindInterfaceAddresses(InterfaceAddresses& addresses) {
  // The list holds a mutex and cannot be copied, so the binding refers to the caller's object,
  // which must outlive it.
  return InterfaceAddressesBinding(boundInterfaceAddresses, addresses);
}

std::string ClientIP(const httpserver::Context& c) {
  const std::string& peer = c.RemoteAddr();
  // Only the platform's proxy on this machine speaks for another client;
  // anyone else's forwarding headers are their own word.
  const std::string_view forwarded = LastHeader(c, "X-Forwarded-For");
  const std::string_view real = LastHeader(c, "X-Real-IP");
  // The headers are tested first, so a request without them costs no address parsing and no
  // interface lookup.
  if ((forwarded.empty() && real.empty()) || !ThisMachine(peer)) return peer;
  if (!forwarded.empty()) {
    // The last entry is the one the proxy added: the address it saw.
    const std::size_t comma = forwarded.rfind(',');
    const std::string_view entry =
        textx::TrimAscii(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1), " \t");
    // If the last entry is no address, such as "unknown", the earlier ones are not tried, as the
    // client may have sent them itself; X-Real-IP is next.
    if (ParseAddress(entry)) return std::string(entry);
  }
  if (const std::string_view r = textx::TrimAscii(real, " \t"); ParseAddress(r)) return std::string(r);
  return peer;
}

bool IsThisMachine(std::string_view address) {
  return ThisMachine(address);
}

void ExceptionHandler(httpserver::Context& c) {
  try {
    c.Next();
  } catch (const std::string& text) {
    Answer(c, kBusyCode, text);
  } catch (const char* text) {
    // Building a std::string from a null pointer is undefined, so a null text is answered as an
    // empty one.
    Answer(c, kBusyCode, text ? text : "");
  } catch (const bizerror::BizError& e) {
    Answer(c, e.Code, e.Message);
  } catch (const std::exception& e) {
    std::string_view what = e.what();
    int status = 0;
    auto [p, ec] = std::from_chars(what.data(), what.data() + what.size(), status);
    // The number must fill the whole text: "404" is answered with code 404 and "Not Found", while
    // "404 page" stops early and "42" has no reason phrase, so both are logged as ordinary
    // failures.
    if (ec == std::errc() && p == what.data() + what.size() && !what.empty()) {
      if (std::string text = StatusText(status); !text.empty()) return Answer(c, status, text);
    }
    // The exception's own text goes to the log only; the client gets the fixed busy message.
    zlog::Entry().WithField("error", std::string(what)).Error("handler failed");
    Answer(c, kBusyCode, kBusyMessage);
  } catch (...) {
    Answer(c, kBusyCode, kBusyMessage);
  }
}

}  // namespace zelk::middleware
