// The REST clients of the metadata service (item, itemRaw) and the subtitle
// service (subtitle, subtitleRaw): signed with the service salt and the
// service's key, through the server's own resolver, 20 s per exchange. The
// process builds its set at start-up and binds it for the package-level
// functions; all are thread-safe.
//
// A missing key or salt does not stop start-up: every call of the client
// concerned then fails as a failed exchange fails.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "infra/errors/errors.h"
#include "infra/jsonx/jsonx.h"
#include "infra/syncx/bound.h"
#include "infra/zelkhttp/client.h"
#include "internal/util/localhttp.h"

namespace zelk::config {
struct ConfigData;
}

namespace zelk::httpcli {

inline constexpr std::chrono::seconds kRestTimeout{20};
inline constexpr std::string_view kDefaultFallbackDns = "127.0.0.1:53";

using util::QueryParams;

// A JSON REST client over one transport.
//
// Decode rule: an answer is decoded only when its status is 2xx and its
// content type is a JSON one ("application/...json..." or "text/...json...").
// Any other answer leaves the caller's record as it was and is no error;
// malformed JSON in a decodable answer is an error, as is a failed exchange.
class RestClient {
 public:
  explicit RestClient(std::unique_ptr<zelkhttp::Transport> transport);
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // `url` plus "?" and the encoded query (names sorted) when one is given.
  Status Get(const std::string& url, const std::optional<QueryParams>& query, nlohmann::json& answer);
  Status Post(const std::string& url, const nlohmann::ordered_json& body, nlohmann::json& answer);

  template <jsonx::Readable T>
  Status Get(const std::string& url, const std::optional<QueryParams>& query, T& answer) {
    nlohmann::json value;
    return Decoded(Get(url, query, value), value, answer);
  }
  template <jsonx::Readable T>
  Status Post(const std::string& url, const nlohmann::ordered_json& body, T& answer) {
    nlohmann::json value;
    return Decoded(Post(url, body, value), value, answer);
  }

  // The raw exchange: any status, the body unread by this layer.
  Expected<zelkhttp::Response> Raw(const std::string& method, const std::string& url,
                                   const std::optional<QueryParams>& query, std::string body = {});

 private:
  template <typename T>
  static Status Decoded(Status s, const nlohmann::json& value, T& answer) {
    if (!s) return s;
    if (value.is_null()) return {};  // not decodable: the record stays as it was
    return jsonx::Decode(value, answer);
  }

  const std::unique_ptr<zelkhttp::Transport> transport_;
};

// Whether an answer of this status and content type is decoded.
bool Decodable(long status, std::string_view contentType);

struct Settings {
  // The base URLs of the metadata and subtitle services (`item_url`,
  // `subtitle_url`), which their package functions put before each route.
  std::string itemUrl;
  std::string subtitleUrl;
  std::string itemKey;      // secret
  std::string subtitleKey;  // secret
  std::string serviceSalt;  // secret
  std::string fallbackDns = std::string(kDefaultFallbackDns);
  std::chrono::milliseconds timeout = kRestTimeout;
  // Tests adjust the transport options (name servers, CA file).
  std::function<void(zelkhttp::Options&)> adjust;
  // Benchmarks answer in process: when set, each client signs its requests
  // as always and hands them to a transport made by this instead of HTTP.
  std::function<std::unique_ptr<zelkhttp::Transport>()> wire;
};

// The base URLs, keys and salt from the configuration and the deployment's secrets.
Settings SettingsFromConfig(const config::ConfigData& config);

// The four clients of one set of settings.
class Clients {
 public:
  explicit Clients(const Settings& settings);
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  RestClient& Item() { return *item_; }
  RestClient& ItemRaw() { return *itemRaw_; }
  RestClient& Subtitle() { return *subtitle_; }
  RestClient& SubtitleRaw() { return *subtitleRaw_; }
  const std::string& ItemUrl() const { return itemUrl_; }
  const std::string& SubtitleUrl() const { return subtitleUrl_; }

 private:
  const std::string itemUrl_, subtitleUrl_;
  // Raw and decoding clients differ only in what the caller asks of them.
  const std::unique_ptr<RestClient> item_, itemRaw_, subtitle_, subtitleRaw_;
};

// The functions below reach the clients bound now: the process binds its
// own from the HTTP clients' start-up step on; a test binds the ones it
// builds. A binding must end before its clients go.
using ClientsBinding = syncx::Bound<Clients>::Binding;
[[nodiscard]] ClientsBinding BindClients(Clients& clients);

// Clients bound while they live: what a test builds (anew to change them).
using BoundClients = syncx::BoundObject<Clients, BindClients>;

// The bound clients; without any, each answers every call with an error.
RestClient& ItemClient();
RestClient& ItemRawClient();
RestClient& SubtitleClient();
RestClient& SubtitleRawClient();
// The bound clients' service base URLs; empty without any.
std::string ItemUrl();
std::string SubtitleUrl();

}  // namespace zelk::httpcli
