// The benchmark's in-process services answer what the fast stand-ins answer,
// through the same clients, so the scan's ceiling is measured on the same
// work as the end-to-end figure.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/httpcli/httpcli.h"
#include "internal/pkg/mediasrv/playback.h"
#include "internal/pkg/mediasrv/transport.h"
#include "scan/inprocess_services.h"
#include "scan/scan_env.h"
#include "support/standin.h"

namespace zelk::scantest {
namespace {

constexpr const char* kSalt = "TstSalt0123456789ABCDEFGHIJKLM";
constexpr const char* kKey = "AAAAAAAA-1111-2222-3333-444444444444";

struct Exchange {
  std::string method;  // "GET" or "POST"
  std::string route;
  // Sent for POST only; a GET leaves it null and sends an empty string.
  nlohmann::json body;
};

// The metadata answers (status, type and decoded body) and the media
// service's answers to `files` (without the request id), in order.
std::vector<nlohmann::json> Answers(const std::string& base, const std::vector<Exchange>& exchanges,
                                    const std::vector<std::string>& files) {
  std::vector<nlohmann::json> out;
  for (const auto& e : exchanges) {
    auto r = httpcli::ItemRawClient().Raw(e.method, base + e.route, std::nullopt,
                                          e.method == "POST" ? e.body.dump() : std::string());
    if (!r) {
      // A failed request still takes its place in the list, so answer i belongs to request i on
      // both sides.
      out.push_back({{"error", r.error().Text()}});
      continue;
    }
    // Parsing does not throw. A body that is not JSON, such as the poster, is replaced by its
    // length, so two images compare by size and type and not byte by byte.
    auto body = nlohmann::json::parse(r->body, nullptr, false);
    out.push_back({{"status", r->status},
                   {"type", r->contentType},
                   {"body", body.is_discarded() ? nlohmann::json(r->body.size()) : body}});
  }
  for (const auto& f : files) {
    auto answer = mediasrv::QueryMedia(f);
    // The request id is dropped because it may differ between two runs of the same command.
    if (answer) answer->erase("reqid");
    out.push_back(answer.value_or(nlohmann::json("no answer")));
  }
  return out;
}

TEST(InProcessServicesTest, AnswerAsTheFastStandinsDo) {
  // With three generated films, Bench.Film.00002 is identified, while 00009 is past the end and
  // Bench.Home.00005 does not have a film's name. The checks below pick answers 0 and 7 by
  // position, so new exchanges belong at the end.
  const std::vector<Exchange> exchanges = {
      {"POST", "/search/item", {{"fileName", "/lib/f0001/Bench.Film.00002.mkv"}, {"fileHash", "0"}}},
      {"POST", "/search/item", {{"fileName", "/lib/f0001/Bench.Home.00005.mkv"}, {"fileHash", "0"}}},
      {"POST", "/search/item", {{"fileName", "/lib/f0001/Bench.Film.00009.mkv"}, {"fileHash", "0"}}},
      {"POST", "/detail/movie", {{"source", "zelk_id"}, {"sourceId", "g-00003"}}},
      {"POST", "/detail/movie", {{"source", "tmdb_id"}, {"sourceId", "1000001"}}},
      {"POST", "/genres", {{"language", "en-US"}}},
      {"GET", "/lan/iso6391?lan=en", {}},
      {"GET", "/t/p/original/pbench.jpg", {}},
      {"GET", "/t/p/w500/nothing.jpg", {}},
  };
  const std::vector<std::string> files = {"/lib/a.mkv", "/lib/b.mkv"};

  testing::Standin standin(Scenario({.fast = true, .generatedFilms = 3}));
  int port = 0;
  std::ifstream(standin.Root() + "/metadata.port") >> port;
  const mediasrv::BoundEndpoint endpoint(
      mediasrv::EndpointSettings{.streamSocket = standin.Root() + "/var/run/mediasrv.socket"});
  httpcli::Settings settings;
  settings.itemKey = kKey;
  settings.serviceSalt = kSalt;
  std::vector<nlohmann::json> fromStandins;
  {
    // The block unbinds these clients before the second set is bound with the in-process wire.
    httpcli::BoundClients clients(settings);
    fromStandins = Answers("http://127.0.0.1:" + std::to_string(port), exchanges, files);
  }

  // The stand-ins answered for real: an identified film, its poster, a probe.
  ASSERT_EQ(fromStandins.size(), exchanges.size() + files.size());
  // These three checks keep the final comparison meaningful: if both sides failed alike, equal
  // error entries would pass it.
  EXPECT_EQ(fromStandins[0]["body"]["data"]["movie"]["zelk_id"], "g-00002");
  EXPECT_EQ(fromStandins[7]["type"], "image/jpeg");
  EXPECT_EQ(fromStandins[exchanges.size()]["result"], "succ");

  auto services = std::make_shared<InProcessServices>(3);
  // The lambda holds a shared pointer, so the services live as long as a client can still ask for
  // a transport.
  settings.wire = [services] { return services->MetadataWire(); };
  httpcli::BoundClients clients(settings);
  std::vector<nlohmann::json> inProcess;
  {
    mediasrv::ScopedCommandWire wire([services](const std::string& body) { return services->MediaCommand(body); });
    // The .invalid domain is reserved and does not resolve, so a request that got past the wire
    // would fail instead of reaching a host.
    inProcess = Answers("http://metadata.invalid", exchanges, files);
  }
  // Nine exchanges and two files make 11 requests, which shows that none of them was answered
  // elsewhere.
  EXPECT_EQ(services->Requests(), exchanges.size() + files.size());
  ASSERT_EQ(inProcess.size(), fromStandins.size());
  for (std::size_t i = 0; i < inProcess.size(); ++i) EXPECT_EQ(inProcess[i], fromStandins[i]) << "answer " << i;
}

}  // namespace
}  // namespace zelk::scantest
