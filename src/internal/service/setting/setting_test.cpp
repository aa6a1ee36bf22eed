/*
 * Checks the held settings, the volume choice, the reading of folder lists and the deletion guard
 * against a library opened in a temporary directory. Each SettingTest starts with a bound store
 * that has no transcode source and a library without a server row. A test calls Server when it
 * wants the row, so what it expects before that call describes an uninitialised server. Tests that
 * need other conditions drop the fixture's store or bind one of their own.
 */
#include "internal/service/setting/setting.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/pkg/mediasrv/transport.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace zelk::setting {
namespace {

namespace fs = std::filesystem;

// Member order matters: members are destroyed in reverse, so the store is unbound before the
// temporary directory goes. TearDown closes the library earlier still, ahead of any member's
// destructor.
class SettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto library = storage::OpenLibrary({.file = (root_ / "db" / "lib.db").string()});
    ASSERT_TRUE(library.has_value()) << library.error().Text();
    library_ = std::move(*library);
  }
  void TearDown() override { library_.reset(); }
  // A failed ASSERT here only leaves this helper; the calling test runs on. The tests update the
  // row under the same Guid, "srv".
  void Server(const std::string& metaDir, const std::string& region = "CN") {
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = metaDir, .Region = region}));
  }
  void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  testsupport::TempDir tmp_;
  const std::filesystem::path root_ = tmp_.Path();
  std::unique_ptr<storage::BoundLibrary> library_;
  // Optional so that a test can unbind the store by resetting it; in_place builds it with default
  // options.
  std::optional<BoundSettings> settings_{std::in_place};
};

TEST_F(SettingTest, DirectoriesWithoutAndWithServerRow) {
  // These empty answers are not kept as loaded values, which is why the same store finds the row
  // created below.
  EXPECT_EQ(GetMetaDir(), "");
  EXPECT_EQ(GetSearchIndexDir(), "");
  EXPECT_EQ(GetCacheDir(), "") << "no cache folder outside a metadata directory";
  EXPECT_EQ(GetRegion(), "");

  Server("/vol1/meta", "CN");
  EXPECT_EQ(GetMetaDir(), "/vol1/meta");
  EXPECT_EQ(GetCacheDir(), "/vol1/meta/cache");
  EXPECT_EQ(GetSearchIndexDir(), "/vol1/meta/index");
  EXPECT_EQ(GetRegion(), "CN");

  // Changes the row behind the store's back: the directory follows only after RefreshDir, while
  // the region has no reload and stays "CN".
  ASSERT_TRUE(storage::UpdateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = "/vol2/meta", .Region = "US"}));
  EXPECT_EQ(GetMetaDir(), "/vol1/meta") << "held until refreshed";
  RefreshDir();
  EXPECT_EQ(GetMetaDir(), "/vol2/meta");
  EXPECT_EQ(GetRegion(), "CN") << "the region is read once per process";
}

TEST_F(SettingTest, WithoutABoundStoreNothingIsHeld) {
  // From here each getter builds a store for its own call, so the second row is seen without
  // RefreshDir.
  settings_.reset();
  Server("/vol1/meta", "CN");
  EXPECT_EQ(GetMetaDir(), "/vol1/meta");
  ASSERT_TRUE(storage::UpdateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = "/vol2/meta", .Region = "US"}));
  EXPECT_EQ(GetMetaDir(), "/vol2/meta") << "read afresh on each call";
  EXPECT_EQ(GetRegion(), "US");
  EXPECT_EQ(GetTranscodeDir(), "") << "no source to ask";
}

TEST_F(SettingTest, TranscodeDirIsAskedUntilTheMediaServiceAnswers) {
  EXPECT_EQ(GetTranscodeDir(), "");
  int calls = 0;
  // Captured by reference, so assigning to it changes what the source returns on its next call.
  std::optional<std::string> answer;
  BoundSettings settings(SettingsOptions{.transcodeDir = [&] {
    ++calls;
    return answer;
  }});
  EXPECT_EQ(GetTranscodeDir(), "");
  answer = "/vol1/cache";
  EXPECT_EQ(GetTranscodeDir(), "/vol1/cache");
  answer = "/vol9/other";
  EXPECT_EQ(GetTranscodeDir(), "/vol1/cache");
  // Three reads went through this store: the first got no answer and kept nothing, the second kept
  // "/vol1/cache", and the third never reached the source.
  EXPECT_EQ(calls, 2);
}

TEST_F(SettingTest, VolumeIndexIsStoredAndSentToTheMediaService) {
  zelk::testing::Standin standin(nlohmann::json{{"mediasrv", nlohmann::json::object()}});
  mediasrv::BoundEndpoint endpoint(
      mediasrv::EndpointSettings{.streamSocket = standin.Root() + "/var/run/mediasrv.socket"});
  // Takes the newest journal entry, so it must be called right after the request it is meant to
  // look at.
  auto lastBody = [&] { return standin.JournalWhere("service", "mediasrv").back()["body"].get<std::string>(); };

  // No value is stored yet, so this takes the create branch; the call with 4 below takes the
  // update branch.
  EXPECT_TRUE(SetConfigByVolIndex(3));
  EXPECT_EQ(storage::GetSysMetadata(kMediasrvCacheDirKey)->Value, "/vol3");
  EXPECT_NE(lastBody().find(R"("config":{"cacheDir":"/vol3"})"), std::string::npos);
  EXPECT_TRUE(SetConfigByVolIndex(4));  // replaces the stored value
  EXPECT_EQ(storage::GetSysMetadata(kMediasrvCacheDirKey)->Value, "/vol4");
  // Index 0 is refused ahead of the store step, which is why "/vol4" is still there afterwards.
  EXPECT_EQ(SetConfigByVolIndex(0).error().Code(), -1);
  EXPECT_EQ(storage::GetSysMetadata(kMediasrvCacheDirKey)->Value, "/vol4");

  standin.SetFaults({{"mediasrv.media.setConfig", {{"answer", {{"result", "fail"}, {"errno", 5}}}}}});
  auto refused = SetConfigByVolIndex(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), -5002);
  EXPECT_EQ(storage::GetSysMetadata(kMediasrvCacheDirKey)->Value, "/vol2") << "stored before the media service refused";
}

// A stored folder list is read as create would have stored it: a piece
// left by a folder name holding "," (the root, a relative rest) or one the
// metadata folder overlaps is never a folder.
TEST_F(SettingTest, StoredLibraryFoldersAreReadOnlyAsPlainFolders) {
  // The row must exist before the cases run: with no metadata folder known, "/vol1/" and
  // "/vol1/meta/posters/" would be accepted.
  Server("/vol1/meta");
  struct Case {
    const char* name;
    std::string stored;
    std::vector<std::string> read;
  } cases[] = {
      {"two folders", "/vol1/a/,/vol2/b/", {"/vol1/a/", "/vol2/b/"}},
      {"a name ending in a comma", "/vol1/DATA/films,/", {"/vol1/DATA/films"}},
      {"a comma inside a name", "/vol1/DATA/a,b/", {"/vol1/DATA/a"}},
      {"empty pieces", ",/vol1/a/,,", {"/vol1/a/"}},
      {"the root twice over", "//,/vol1/a/", {"/vol1/a/"}},
      {"steps up or in place", "/vol1/a/../meta/,/vol1/./a/", {}},
      {"holding the metadata folder", "/vol1/,/vol1/a/", {"/vol1/a/"}},
      {"inside it", "/vol1/meta/posters/", {}},
      {"a name that only begins like it", "/vol1/metadata/", {"/vol1/metadata/"}},
      {"nothing", "", {}},
  };
  // For example, "/vol1/DATA/films,/" splits into "/vol1/DATA/films" and "/", and the root is
  // dropped; "/vol1/DATA/a,b/" leaves the relative "b/", dropped as well.
  for (const auto& c : cases) {
    EXPECT_EQ(SplitLibraryFolders(c.stored), c.read) << c.name;
  }
  // A folder holding "," is no folder the list can hold, whatever it stands for.
  EXPECT_FALSE(PlainLibraryFolder("/vol1/DATA/films,", ""));
  // An empty metadata folder switches the overlap check off, so these results rest on the folder's
  // text alone.
  EXPECT_FALSE(PlainLibraryFolder("/", ""));
  EXPECT_TRUE(PlainLibraryFolder("/vol1/DATA/films/", ""));
}

TEST(IsSubdirectoryOfTest, Cases) {
  // `parentAfter` is there because the function edits its parent argument: "/vol1/meta/" comes
  // back without the slash, while "/" must come back whole.
  struct Case {
    std::string path, parent;
    bool want;
    std::string parentAfter;
  };
  const Case cases[] = {
      {"/vol1/meta", "/vol1/meta/", true, "/vol1/meta"},
      {"/vol1/metadata", "/vol1/meta", false, "/vol1/meta"},
      {"/vol1/meta/a.jpg", "/vol1/meta", true, "/vol1/meta"},
      {"/anything", "/", true, "/"},
      {"/vol1/Meta/a", "/vol1/meta", false, "/vol1/meta"},
      {"/x", "", false, ""},
      {"/x", "/", true, "/"},
  };
  for (const auto& c : cases) {
    // Fresh copies, as the table is const and the function takes pointers to strings it may
    // change.
    std::string path = c.path, parent = c.parent;
    EXPECT_EQ(IsSubdirectoryOf(&path, &parent), c.want) << c.path << " in " << c.parent;
    EXPECT_EQ(parent, c.parentAfter);
  }
  std::string p = "/a";
  EXPECT_FALSE(IsSubdirectoryOf(nullptr, &p));
  EXPECT_FALSE(IsSubdirectoryOf(&p, nullptr));
}

TEST_F(SettingTest, DelFileStaysInsideTheMetadataDirectory) {
  const fs::path meta = root_ / "meta";
  // "meta2" begins with the text "meta", so a bare prefix comparison would wrongly take this file
  // as inside.
  const fs::path outside = root_ / "meta2" / "a.jpg";
  Touch(meta / "img" / "a.jpg");
  Touch(outside);
  Touch(root_ / "x");
  fs::create_directories(meta / "empty");
  // Makes meta/link/a.jpg a second name for the outside file: inside by its text, outside once the
  // link is followed.
  fs::create_symlink(root_ / "meta2", meta / "link");

  metaUtil::DelFile((meta / "img" / "a.jpg").string());
  EXPECT_TRUE(fs::exists(meta / "img" / "a.jpg")) << "no server row: nothing is deleted";

  Server(meta.string());
  metaUtil::DelFile((meta / "img" / "a.jpg").string());
  EXPECT_FALSE(fs::exists(meta / "img" / "a.jpg"));

  // Each path fails in its own way: a sibling folder, a step up that cleans to root_/x, a link
  // leading out, the directory itself with and without a slash, and an unrelated absolute path.
  for (const auto& refused : {outside.string(), (meta / ".." / "x").string(), (meta / "link" / "a.jpg").string(),
                              meta.string(), meta.string() + "/", std::string("/etc/passwd")}) {
    metaUtil::DelFile(refused);
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(root_ / "x"));
  EXPECT_TRUE(fs::exists(meta));

  metaUtil::DelFile((meta / "missing.jpg").string());
  metaUtil::DelFile((meta / "empty").string());
  EXPECT_FALSE(fs::exists(meta / "empty"));
  // Relies on a.jpg having been deleted above, since only an empty folder can be removed. The
  // doubled slash shows that the path is cleaned first.
  metaUtil::DelFile((meta / "img").string() + "//");
  EXPECT_FALSE(fs::exists(meta / "img"));
}

}  // namespace
}  // namespace zelk::setting
