#include "internal/pkg/httpcli/httpcli.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "internal/config/config.h"

namespace zelk::httpcli {

namespace {

// Answers every call with an error: the clients before Init.
class Unready final : public zelkhttp::Transport {
 public:
  Expected<zelkhttp::Response> RoundTrip(zelkhttp::Request& request) override {
    return Fail(fmt::format("{} \"{}\": the REST clients are not initialised", request.method, request.url));
  }
};

struct Clients {
  std::unique_ptr<RestClient> item, itemRaw, subtitle, subtitleRaw;
};

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
// Guarded by Mu() for writes; readers take a reference after Init, which
// never replaces them in production.
Clients& Slots() {
  static Clients clients;
  return clients;
}
bool initialised = false;  // guarded by Mu()

std::unique_ptr<RestClient> InitClient(const Settings& settings, const std::string& key) {
  if (settings.wire) {
    return std::make_unique<RestClient>(std::make_unique<zelkhttp::Signer>(settings.wire(), key, settings.serviceSalt));
  }
  zelkhttp::Options options;
  options.ApiSign = true;
  options.ApiSignKey = key;
  options.ApiSignSalt = settings.serviceSalt;
  options.Timeout = settings.timeout;
  options.FallbackDns = settings.fallbackDns;
  if (settings.adjust) settings.adjust(options);
  return std::make_unique<RestClient>(zelkhttp::GetHttpClient(std::move(options)));
}

// Clients that Init replaced (the pre-Init ones, or a test's) stay alive:
// a caller may still hold a reference.
std::vector<std::unique_ptr<RestClient>>& Retired() {
  static std::vector<std::unique_ptr<RestClient>> retired;
  return retired;
}

void Build(const Settings& settings) {
  Clients& c = Slots();
  for (auto* slot : {&c.item, &c.subtitle, &c.subtitleRaw, &c.itemRaw}) {
    if (*slot) Retired().push_back(std::move(*slot));
  }
  // Raw and decoding clients differ only in what the caller asks of them.
  c.item = InitClient(settings, settings.itemKey);
  c.subtitle = InitClient(settings, settings.subtitleKey);
  c.subtitleRaw = InitClient(settings, settings.subtitleKey);
  c.itemRaw = InitClient(settings, settings.itemKey);
}

RestClient& Slot(std::unique_ptr<RestClient> Clients::*member) {
  std::lock_guard lock(Mu());
  auto& slot = Slots().*member;
  if (!slot) slot = std::make_unique<RestClient>(std::make_unique<Unready>());
  return *slot;
}

std::string WithQuery(const std::string& url, const std::optional<QueryParams>& query) {
  if (!query || query->empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + util::EncodeQuery(*query);
}

Status Interpret(const Expected<zelkhttp::Response>& response, nlohmann::json& answer) {
  if (!response) return Fail(response.error());
  if (!Decodable(response->status, response->contentType)) return {};
  auto value = jsonx::ParseFirst(response->body);
  if (!value) return Fail(value.error());
  answer = std::move(*value);
  return {};
}

}  // namespace

bool Decodable(long status, std::string_view contentType) {
  if (status < 200 || status > 299) return false;
  std::string type(contentType.substr(0, contentType.find(';')));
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
  zelkhttp::Request request{method, WithQuery(url, query), {}, std::move(body)};
  return transport_->RoundTrip(request);
}

Settings SettingsFromConfig(const config::ConfigData& config) {
  Settings s;
  s.itemKey = config.Scrap.ItemApikey;
  s.subtitleKey = config.Scrap.SubtitleApikey;
  s.serviceSalt = config.Secret("service_salt");
  if (!config.Scrap.DnsFallback.empty()) s.fallbackDns = config.Scrap.DnsFallback;
  return s;
}

void Init(Settings settings) {
  std::lock_guard lock(Mu());
  if (initialised) return;
  initialised = true;
  Build(settings);
}

void Init() {
  Init(SettingsFromConfig(config::Get()));
}

void InitForTesting(Settings settings) {
  std::lock_guard lock(Mu());
  initialised = true;
  Build(settings);
}

RestClient& ItemClient() {
  return Slot(&Clients::item);
}
RestClient& ItemRawClient() {
  return Slot(&Clients::itemRaw);
}
RestClient& SubtitleClient() {
  return Slot(&Clients::subtitle);
}
RestClient& SubtitleRawClient() {
  return Slot(&Clients::subtitleRaw);
}

}  // namespace zelk::httpcli
