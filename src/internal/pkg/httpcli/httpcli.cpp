/*
 * Builds the signed REST clients and carries their exchanges, from URL and query to a parsed JSON
 * answer. Get and Post shape a request, send it through the client's transport and let Interpret
 * settle whether the body is parsed; Raw hands the response back as it came. The package-level
 * functions look up the bound set on every call, so what they reach changes with the binding.
 */
#include "internal/pkg/httpcli/httpcli.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/config/config.h"

namespace zelk::httpcli {

namespace {

// Answers every call with an error: the clients while none are bound.
class Unready final : public zelkhttp::Transport {
 public:
  // Fails the way a broken exchange does, so Interpret and the callers need no special case for
  // it.
  Expected<zelkhttp::Response> RoundTrip(zelkhttp::Request& request) override {
    return Fail(fmt::format("{} \"{}\": the REST clients are not initialised", request.method, request.url));
  }
};

std::unique_ptr<RestClient> InitClient(const Settings& settings, const std::string& key) {
  // This branch returns before the timeout, fallback DNS or `adjust` are read: none of them
  // affects an in-process transport.
  if (settings.wire) {
    return std::make_unique<RestClient>(std::make_unique<zelkhttp::Signer>(settings.wire(), key, settings.serviceSalt));
  }
  zelkhttp::Options options;
  options.ApiSign = true;
  options.ApiSignKey = key;
  options.ApiSignSalt = settings.serviceSalt;
  options.Timeout = settings.timeout;
  options.FallbackDns = settings.fallbackDns;
  // Runs after the fields above are set, so it can override each of them, and before the options
  // are moved away.
  if (settings.adjust) settings.adjust(options);
  return std::make_unique<RestClient>(zelkhttp::GetHttpClient(std::move(options)));
}

// The clients the forwards reach; not an owner.
syncx::Bound<Clients> boundClients;

// What the forwards answer without bound clients: every call an error. It
// holds no state, so one serves every caller.
RestClient& UnreadyClient() {
  static RestClient unready(std::make_unique<Unready>());
  return unready;
}

// Reads the binding once, so the null check and the call use the same object. The reference
// belongs to the bound Clients and must not be kept beyond its life.
RestClient& BoundOr(RestClient& (Clients::*which)()) {
  Clients* clients = boundClients.Get();
  return clients != nullptr ? (clients->*which)() : UnreadyClient();
}

// With lan=en, "/a" becomes "/a?lan=en" and "/a?x=1" becomes "/a?x=1&lan=en".
std::string WithQuery(const std::string& url, const std::optional<QueryParams>& query) {
  if (!query || query->empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + util::EncodeQuery(*query);
}

Status Interpret(const Expected<zelkhttp::Response>& response, nlohmann::json& answer) {
  if (!response) return Fail(response.error());
  // Success with `answer` untouched: the typed Get and Post pass in a null value and take one that
  // is still null as "not decoded".
  if (!Decodable(response->status, response->contentType)) return {};
  auto value = jsonx::ParseFirst(response->body);
  if (!value) return Fail(value.error());
  answer = std::move(*value);
  return {};
}

}  // namespace

bool Decodable(long status, std::string_view contentType) {
  if (status < 200 || status > 299) return false;
  // Cuts parameters off: "application/json; charset=utf-8" leaves "application/json". Without a
  // ';' the whole string stays.
  std::string type(contentType.substr(0, contentType.find(';')));
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return (type.starts_with("application/") || type.starts_with("text/")) && type.find("json") != std::string::npos;
}

RestClient::RestClient(std::unique_ptr<zelkhttp::Transport> transport) : transport_(std::move(transport)) {}

Status RestClient::Get(const std::string& url, const std::optional<QueryParams>& query, nlohmann::json& answer) {
  zelkhttp::Request request{"GET", WithQuery(url, query), {{"Accept", "application/json"}}, ""};
  return Interpret(transport_->RoundTrip(request), answer);
}

Status RestClient::Post(const std::string& url, const nlohmann::ordered_json& body, nlohmann::json& answer) {
  std::string text;
  try {
    // dump() throws on strings that are not valid UTF-8; the catch turns that into a Status before
    // anything is sent.
    text = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  zelkhttp::Request request{
      "POST", url, {{"Content-Type", "application/json"}, {"Accept", "application/json"}}, std::move(text)};
  return Interpret(transport_->RoundTrip(request), answer);
}

Expected<zelkhttp::Response> RestClient::Raw(const std::string& method, const std::string& url,
                                             const std::optional<QueryParams>& query, std::string body) {
  // No Accept or Content-Type header is added here, unlike in Get and Post.
  zelkhttp::Request request{method, WithQuery(url, query), {}, std::move(body)};
  return transport_->RoundTrip(request);
}

Settings SettingsFromConfig(const config::ConfigData& config) {
  Settings s;
  s.itemUrl = config.Scrap.ItemUrl;
  s.subtitleUrl = config.Scrap.SubtitleUrl;
  s.itemKey = config.Scrap.ItemApikey;
  s.subtitleKey = config.Scrap.SubtitleApikey;
  s.serviceSalt = config.Secret("service_salt");
  if (!config.Scrap.DnsFallback.empty()) s.fallbackDns = config.Scrap.DnsFallback;
  return s;
}

// Each InitClient call makes a separate transport, so a set `wire` is called four times; the raw
// and decoding clients of a service share only the key and salt.
Clients::Clients(const Settings& settings)
    : itemUrl_(settings.itemUrl),
      subtitleUrl_(settings.subtitleUrl),
      item_(InitClient(settings, settings.itemKey)),
      itemRaw_(InitClient(settings, settings.itemKey)),
      subtitle_(InitClient(settings, settings.subtitleKey)),
      subtitleRaw_(InitClient(settings, settings.subtitleKey)) {}

ClientsBinding BindClients(Clients& clients) {
  return {boundClients, clients};
}

RestClient& ItemClient() {
  return BoundOr(&Clients::Item);
}
RestClient& ItemRawClient() {
  return BoundOr(&Clients::ItemRaw);
}
RestClient& SubtitleClient() {
  return BoundOr(&Clients::Subtitle);
}
RestClient& SubtitleRawClient() {
  return BoundOr(&Clients::SubtitleRaw);
}

// Returns a copy, which stays valid after the binding ends.
std::string ItemUrl() {
  const Clients* clients = boundClients.Get();
  return clients != nullptr ? clients->ItemUrl() : std::string();
}

std::string SubtitleUrl() {
  const Clients* clients = boundClients.Get();
  return clients != nullptr ? clients->SubtitleUrl() : std::string();
}

}  // namespace zelk::httpcli
