#include "internal/web/platform_env_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "infra/zelkrpc/test_scenario.h"

namespace zelk::web::testenv {
namespace {

using nlohmann::json;

std::unique_ptr<testing::Standin> platform;
std::unique_ptr<testing::PlatformBinding> binding;

class PlatformServices : public ::testing::Environment {
 public:
  void SetUp() override {
    json scenario = testing::PlatformScenario();
    scenario["appcenter"] = {{"apps", {{"zelk.media", json::array({{{"path", "/tmp"}, {"perm", 4}}})}}}};
    // Each login code leads to an access token and that token to a user: CODE-NEW gives AT-NEW,
    // which is pat with uid 1001.
    scenario["account"] = {
        {"oauth",
         {{"client_id", kClientId},
          {"client_secret", kClientSecret},
          {"codes", {{"CODE-NEW", "AT-NEW"}, {"CODE-TAKEN", "AT-TAKEN"}, {"CODE-GUEST", "AT-GUEST"}}},
          {"users",
           {{"AT-NEW", {{"username", "pat"}, {"uid", 1001}, {"is_admin", false}}},
            {"AT-TAKEN", {{"username", "alice"}, {"uid", 1002}, {"is_admin", false}}},
            {"AT-GUEST", {{"username", "guest"}, {"uid", 1003}, {"is_admin", false}}}}}}}};
    scenario["mediasrv"] = json::object();
    scenario["metadata"] = {{"salt", kMetadataSalt}, {"key", kMetadataKey}};
    platform = std::make_unique<testing::Standin>(scenario);
    binding = std::make_unique<testing::PlatformBinding>(*platform);
  }
  void TearDown() override {
    binding.reset();
    platform.reset();
  }
};
// Registered during static initialization, before the tests run; GoogleTest owns and deletes the
// environment.
[[maybe_unused]] auto* const kPlatformServices = ::testing::AddGlobalTestEnvironment(new PlatformServices);

}  // namespace

testing::Standin& Platform() {
  return *platform;
}

}  // namespace zelk::web::testenv
