/*
 * Tests the direct-link checks and the probe link against a scripted drive service and a fresh
 * catalogue. Each test sets the server switch and the drive's answer, then asks for links of newly
 * made media rows. The fake transport counts its requests, which shows whether a refusal came
 * before the drive was asked. Because answers are cached, whether a test reuses a media row or
 * makes a new one decides if the script is read again.
 */
#include "internal/service/stream/cloudlink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "infra/zelkhttp/client.h"
#include "internal/manager/manager.h"
#include "internal/service/stream/stream.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/server_row.h"
#include "internal/storage/user.h"

namespace zelk::stream {
namespace {

// The cloud-drive service answering one scripted body.
class FakeDrive final : public zelkhttp::Transport {
 public:
  // The HTTP status stays 200 whatever the script, so a drive failure is told by the `code` in the
  // body.
  Expected<zelkhttp::Response> RoundTrip(zelkhttp::Request&) override {
    ++calls;
    return zelkhttp::Response{200, "application/json", answer};
  }
  std::atomic<int> calls{0};
  std::string answer;
};

class DirectLinkSwitchTest : public storage::testing::CatalogueTest {
 protected:
  // The server row must exist before Switch updates it. The test keeps its own share of the
  // transport, so it can change the answer after the environment has been moved away.
  void SetUp() override {
    CatalogueTest::SetUp();
    drive_ = std::make_shared<FakeDrive>();
    cloudstorage::Environment e;
    e.mountPoint = [](const std::string&) { return std::string("/vol02/1000-1-abc"); };
    e.readXattr = [](const std::string&, std::string_view, char*, std::size_t) -> ssize_t { return -ENODATA; };
    e.service = drive_;
    cloudStorage_.emplace(std::move(e));
    ASSERT_TRUE(storage::CreateUser({.Guid = "admin", .Username = "admin", .IsAdmin = 1}));
    ASSERT_TRUE(storage::CreateUser({.Guid = "viewer", .Username = "viewer", .IsAdmin = 0}));
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas"}));
    Switch(1, 0);
  }
  // Writes through the same manager that CheckSwitch reads its settings from.
  void Switch(std::int64_t enable, std::int64_t level) {
    storage::MediaServer row{.Guid = "srv", .Name = "nas", .DirectLinkEnable = enable, .DirectLinkAllowedLevel = level};
    ASSERT_TRUE(manager::server::Update(row));
  }
  // Each media its own file id, so no answer comes from the link cache.
  storage::ItemMedia Media(std::int64_t type) {
    // The first media becomes guid m1, path a1.mkv and file id F1, the next one m2, a2.mkv and F2.
    ++n_;
    return {.Guid = "m" + std::to_string(n_),
            .Path = "/vol02/1000-1-abc/drive/a" + std::to_string(n_) + ".mkv",
            .Size = 1234,
            .CloudStorageType = type,
            .MountPath = "/vol02/1000-1-abc",
            .Fid = "F" + std::to_string(n_),
            .PickCode = "pc"};
  }
  // `partSize` is in bytes, as the service sends it. The two Cookie values and the valueless
  // header exercise HeaderLines.
  void Answer(std::int64_t partSize) {
    drive_->answer = R"({"code":0,"data":{"file_link":{"url":"https://drive/x","part_size":)" +
                     std::to_string(partSize) + R"(,"header":{"Cookie":["c=1","c=2"],"Empty":[]}}}})";
  }
  std::shared_ptr<FakeDrive> drive_;
  int n_ = 0;
  // The cloud-drive access of this test, on its environment.
  std::optional<cloudstorage::BoundCloudStorage> cloudStorage_;
};

TEST_F(DirectLinkSwitchTest, PartSizeInMebibytesOnEveryCall) {
  // Exactly 10 MiB, one byte less, half a MiB and zero: the last two round down to 0 and take the
  // default.
  const struct { std::int64_t bytes, want; } cases[] = {{10485760, 10}, {10485759, 9}, {524288, 50}, {0, 50}};
  for (const auto& c : cases) {
    Answer(c.bytes);
    // Made once for both calls, since a new file id would miss the cache. Had the first call
    // converted the cached answer itself, the second would see 10 bytes instead of 10485760 and
    // give 50.
    const auto media = Media(4);
    for (int call = 0; call < 2; ++call) {  // the second from the cache
      auto [resp, err] = CheckConfigAndGetDirectLink({.UserGuid = "admin"}, media, std::nullopt, "10.0.0.1", false);
      ASSERT_FALSE(err) << err->Msg;
      ASSERT_TRUE(resp->FileLinkInfo);
      EXPECT_EQ(resp->FileLinkInfo->PartSize, c.want) << c.bytes << " call " << call;
    }
  }
}

TEST_F(DirectLinkSwitchTest, WhoMayHaveALink) {
  Answer(10485760);
  // The last two rows are forced with the switch open, so only the drive type can refuse them.
  const struct {
    const char* name;
    std::int64_t enable, level, type;
    const char* user;
    bool force, linked;
  } cases[] = {
      {"administrator at level 0", 1, 0, 4, "admin", false, true},
      {"viewer at level 0", 1, 0, 4, "viewer", false, false},
      {"viewer forced", 1, 0, 4, "viewer", true, true},
      {"no user at level 0", 1, 0, 4, "", false, false},
      {"viewer at level 1", 1, 1, 4, "viewer", false, true},
      {"switch off", 0, 1, 4, "admin", false, false},
      {"not on a drive", 1, 1, 0, "admin", true, false},
      {"drive type not allowed", 1, 1, 6, "admin", true, false},
  };
  for (const auto& c : cases) {
    Switch(c.enable, c.level);
    // The counter runs on across the cases, so each refusal is compared with the count just before
    // it.
    const int before = drive_->calls;
    auto [resp, err] = CheckConfigAndGetDirectLink({.UserGuid = c.user}, Media(c.type), std::nullopt, "ip", c.force);
    EXPECT_EQ(resp.has_value(), c.linked) << c.name;
    if (!c.linked) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(*err, zelkerror::NotSupported) << c.name;
      EXPECT_EQ(drive_->calls, before) << c.name << ": the drive is not asked";
    }
  }
}

TEST_F(DirectLinkSwitchTest, ProbeLinkCarriesHeadersSizeAndRange) {
  Switch(0, 0);  // the probe does not depend on the switch
  Answer(0);
  auto link = ProbeLink(Media(2));
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_EQ(link->first, "https://drive/x");
  // The first Cookie value alone, and no line for the header without values.
  EXPECT_EQ(link->second.Header, "Cookie: c=1\r\n");
  EXPECT_EQ(link->second.FileSize, 1234);
  EXPECT_EQ(link->second.RangeSize, kDirectLinkRangeSize);

  // A new media again, as the first one's link could be answered from the cache without reading
  // this failure.
  drive_->answer = R"({"code":3,"msg":"expired"})";
  EXPECT_FALSE(ProbeLink(Media(2)));
}

}  // namespace
}  // namespace zelk::stream
