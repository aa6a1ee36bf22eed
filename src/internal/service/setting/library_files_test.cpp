// Where a library's folders are: pinned where they resolved when the library
// was saved, so a root swapped for a link moves nothing of the library.
#include "internal/service/setting/library_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/server_row.h"
#include "internal/util/file.h"
#include "internal/util/paths.h"

namespace zelk::setting {
namespace {

namespace fs = std::filesystem;

class LibraryPinsTest : public storage::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    fs::create_directories(root_ / "shares");
    Write(elsewhere() / "Film.mkv");
  }

  static void Write(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "video";
  }
  // The library's root renamed away and a link of its name put in its place.
  void SwapRootFor(const fs::path& target) {
    fs::rename(root(), root_ / "shares/films.away");
    fs::create_directory_symlink(target, root());
  }
  // What the stored row pins the library's folder at (its real path, or the
  // mount point kept with it); empty without one.
  std::string StoredPin(const std::string& folder = "", const std::string& part = "real") {
    const auto row = storage::GetSysMetadata("library_real_path:lib");
    if (!row) return {};
    EXPECT_EQ(row->Private, 1) << "the real places of folders are for the server alone";
    const auto pin =
        nlohmann::json::parse(row->Value).value(folder.empty() ? root().string() : folder, nlohmann::json());
    if (pin.is_string()) return part == "real" ? pin.get<std::string>() : "";
    return pin.is_object() ? pin.value(part, "") : "";
  }
  // Whether the library's film is used: found, opened and handed over.
  bool Used() {
    const std::string film = (root() / "Film.mkv").string();
    const bool found = LibraryFileInside(film);
    EXPECT_EQ(OpenLibraryFile(film).has_value(), found);
    EXPECT_EQ(JudgeHandOver(film, HandOverGrant::NotAsked).has_value(), found);
    EXPECT_EQ(InRefusedLibraryFolder(film), !found);
    return found;
  }

  fs::path root() const { return root_ / "shares/films"; }
  fs::path elsewhere() const { return root_ / "private"; }
};

TEST_F(LibraryPinsTest, ALibrarySavedBeforePinsIsPinnedWhenFirstMet) {
  Write(root() / "Film.mkv");
  AddLibrary("lib", root().string());
  EXPECT_EQ(StoredPin(), "");
  EXPECT_TRUE(Used());
  EXPECT_EQ(StoredPin(), root().string());

  SwapRootFor(elsewhere());
  EXPECT_FALSE(Used());
  EXPECT_EQ(PinnedLibraryFolder("lib", root().string() + "/"), "");
  // Nothing beside a file is read for it either.
  EXPECT_FALSE(ParentInLibrary((root() / "Sub").string()));
  EXPECT_EQ(StoredPin(), root().string()) << "a refusal keeps the pin";
}

TEST_F(LibraryPinsTest, AFolderThatCannotBeResolvedIsRefusedUntilItFirstResolves) {
  AddLibrary("lib", root().string());
  EXPECT_FALSE(Used());
  EXPECT_EQ(StoredPin(), "");
  // Mounted, say, after the server met the library.
  Write(root() / "Film.mkv");
  EXPECT_TRUE(Used());
  EXPECT_EQ(StoredPin(), root().string());
}

TEST_F(LibraryPinsTest, ASaveAcceptsWhereTheFoldersLeadNow) {
  Write(root() / "Film.mkv");
  AddLibrary("lib", root().string());
  ASSERT_TRUE(PinLibraryFolders("lib", {root().string() + "/"}));
  EXPECT_EQ(StoredPin(), root().string());
  SwapRootFor(elsewhere());
  ASSERT_FALSE(Used());
  ASSERT_TRUE(PinLibraryFolders("lib", {root().string() + "/"}));
  EXPECT_EQ(StoredPin(), elsewhere().string());
  EXPECT_TRUE(Used()) << "the judge reads the pin the save wrote, not a cached one";
}

TEST_F(LibraryPinsTest, ASaveWhileAFolderCannotBeResolvedKeepsItsPin) {
  Write(root() / "Film.mkv");
  AddLibrary("lib", root().string());
  ASSERT_TRUE(PinLibraryFolders("lib", {root().string() + "/"}));
  fs::rename(root(), root_ / "shares/films.away");
  ASSERT_TRUE(PinLibraryFolders("lib", {root().string() + "/"}));
  EXPECT_EQ(StoredPin(), (root_ / "shares/films").string());
  // Linked elsewhere afterwards: still refused.
  fs::create_directory_symlink(elsewhere(), root());
  EXPECT_FALSE(Used());
  // Back where it was saved.
  fs::remove(root());
  fs::rename(root_ / "shares/films.away", root());
  EXPECT_TRUE(Used());
}

TEST_F(LibraryPinsTest, ARootThatWasALinkWhenSavedKeepsWorking) {
  Write(root_ / "volume/films/Film.mkv");
  fs::create_directory_symlink(root_ / "volume/films", root());
  AddLibrary("lib", root().string());
  ASSERT_TRUE(PinLibraryFolders("lib", {root().string() + "/"}));
  EXPECT_EQ(StoredPin(), (root_ / "volume/films").string());
  EXPECT_TRUE(Used());
  EXPECT_EQ(JudgeHandOver((root() / "Film.mkv").string(), HandOverGrant::NotAsked).value_or(""),
            (root_ / "volume/films/Film.mkv").string());
  // The link retargeted is a move like any other.
  fs::remove(root());
  fs::create_directory_symlink(elsewhere(), root());
  EXPECT_FALSE(Used());
}

// The judge keeps the libraries' folders for a while: a library created,
// saved with another folder or removed is judged as it is now at once, since
// each goes with its pins written or forgotten.
TEST_F(LibraryPinsTest, ALibraryCreatedSavedOrRemovedIsJudgedAsItIsNow) {
  const fs::path other = root_ / "shares/other";
  Write(root() / "Film.mkv");
  Write(other / "Film.mkv");
  const std::string film = (root() / "Film.mkv").string(), moved = (other / "Film.mkv").string();
  EXPECT_EQ(JudgeLibraryPath(film), PathStanding::NotHeld);
  AddLibrary("lib", root().string());
  ASSERT_TRUE(PinLibraryFolders("lib", {root().string() + "/"}));
  EXPECT_EQ(JudgeLibraryPath(film), PathStanding::Inside) << "created";
  EXPECT_EQ(JudgeLibraryPath(moved), PathStanding::NotHeld);
  Exec("UPDATE item SET path = ? WHERE guid = 'lib'", {db::Value(other.string() + "/")});
  ASSERT_TRUE(PinLibraryFolders("lib", {other.string() + "/"}));
  EXPECT_EQ(JudgeLibraryPath(film), PathStanding::NotHeld) << "saved with another folder";
  EXPECT_EQ(JudgeLibraryPath(moved), PathStanding::Inside);
  Exec("DELETE FROM item WHERE guid = 'lib'");
  ForgetLibraryFolders("lib");
  EXPECT_EQ(JudgeLibraryPath(moved), PathStanding::NotHeld) << "removed";
}

// A folder on a volume of its own (its device played by a fake reader):
// the mount point is kept with the pin by path, taken when the folder is
// first met holding entries; while the volume is not mounted the folder
// cannot be reached, and a save then (its folder empty) keeps the mount
// point. An empty folder cannot be reached only while the catalogue holds
// files below it.
TEST_F(LibraryPinsTest, AFolderKeepsTheMountPointItLayAtOrBelow) {
  const fs::path volume = root_ / "volume";
  const fs::path films = volume / "films";
  const std::string folder = films.string();
  Write(films / "Film.mkv");
  const std::string volumeReal = fs::canonical(volume).string();
  bool mounted = true;
  util::File::Options options;
  options.deviceId = [&](const std::string& path) -> std::uint64_t {
    if (mounted && util::IsSubdirectoryOf(path, volumeReal)) return 0xfeed;
    return util::CheckDev(path);
  };
  util::File files(std::move(options));
  const auto bound = util::BindFile(files);
  AddLibrary("lib", folder);
  // Pinned before mount points were kept: the real path alone.
  ASSERT_TRUE(storage::SaveSysMetadata(
      {.Key = "library_real_path:lib", .Value = nlohmann::json{{folder, volumeReal + "/films"}}.dump(), .Private = 1}));
  EXPECT_EQ(UnreachableLibraryFolder("lib", folder), "");
  EXPECT_EQ(StoredPin(folder, "mount"), volumeReal);
  EXPECT_TRUE(LibraryFileInside(folder + "/Film.mkv"));

  // Not mounted: an empty mount point with a stray entry in it.
  fs::rename(volume, root_ / "volume.away");
  fs::create_directories(films);
  mounted = false;
  Write(films / "stray.txt");
  EXPECT_THAT(UnreachableLibraryFolder("lib", folder), ::testing::HasSubstr("not mounted"));
  fs::remove(films / "stray.txt");
  ASSERT_TRUE(PinLibraryFolders("lib", {folder}));
  EXPECT_EQ(StoredPin(folder, "mount"), volumeReal) << "an empty folder saved keeps its mount point";
  EXPECT_THAT(UnreachableLibraryFolder("lib", folder), ::testing::HasSubstr("not mounted"));

  // Back.
  fs::remove_all(volume);
  fs::rename(root_ / "volume.away", volume);
  mounted = true;
  EXPECT_EQ(UnreachableLibraryFolder("lib", folder), "");

  // Emptied in place: unreachable only while files below it are catalogued.
  fs::remove(films / "Film.mkv");
  Write(films / ".hidden");
  EXPECT_EQ(UnreachableLibraryFolder("lib", folder), "");
  AddItem({.Guid = "film", .Type = itemtype::Video}, "lib");
  AddMedia("m-film", "film", folder + "/Film.mkv");
  EXPECT_THAT(UnreachableLibraryFolder("lib", folder), ::testing::HasSubstr("holds nothing a scan would walk"));
}

TEST_F(LibraryPinsTest, ARemovedLibraryLeavesNoPin) {
  Write(root() / "Film.mkv");
  AddLibrary("lib", root().string());
  ASSERT_TRUE(PinLibraryFolders("lib", {root().string() + "/"}));
  ForgetLibraryFolders("lib");
  EXPECT_FALSE(storage::GetSysMetadata("library_real_path:lib"));
}

// Libraries that hold a path by name together: one nested in another's
// folder, and one over two folders. Each library is judged as itself, and a
// refused folder refuses what it holds whatever another folder would accept.
TEST_F(LibraryPinsTest, AFolderRefusedIsNeverRescuedByAnotherFolder) {
  const fs::path share = root_ / "share", nested = share / "nested", a = root_ / "pair/A", b = root_ / "pair/B";
  Write(share / "Films/film.mkv");
  Write(nested / "own.mkv");
  Write(a / "a.mkv");
  Write(b / "b.mkv");
  AddLibrary("outer", share.string());
  AddLibrary("nested", nested.string());
  AddLibrary("pair", a.string() + "/," + b.string());
  ASSERT_TRUE(PinLibraryFolders("outer", {share.string()}));
  ASSERT_TRUE(PinLibraryFolders("nested", {nested.string()}));
  ASSERT_TRUE(PinLibraryFolders("pair", {a.string(), b.string()}));
  const auto used = [](const fs::path& path) {
    const bool inside = JudgeLibraryPath(path.string()) == PathStanding::Inside;
    EXPECT_EQ(LibraryFileInside(path.string()), inside);
    EXPECT_EQ(OpenLibraryFile(path.string()).has_value(), inside);
    auto handed = JudgeHandOver(path.string(), HandOverGrant::NotAsked);
    EXPECT_EQ(handed.has_value(), inside);
    if (!handed) {
      EXPECT_EQ(handed.error().Code(), -16) << "a refusal, never a file said to be missing";
    }
    return inside;
  };
  // Before anything is swapped: each library's own files, and a link that
  // stays inside the nested library.
  fs::create_symlink(nested / "own.mkv", nested / "inner-link.mkv");
  EXPECT_TRUE(used(share / "Films/film.mkv"));
  EXPECT_TRUE(used(nested / "own.mkv"));
  EXPECT_TRUE(used(nested / "inner-link.mkv"));
  EXPECT_TRUE(used(a / "a.mkv"));
  EXPECT_TRUE(used(b / "b.mkv"));
  EXPECT_TRUE(ParentInLibrary((share / "Films").string()));
  EXPECT_TRUE(ParentInLibrary((nested / "Sub").string()));
  EXPECT_FALSE(ParentInLibrary(nested.string())) << "the nested library's top: the folder above is not its own";

  // A link in the nested folder leading into the outer library: the outer
  // library would hold it, the nested one does not.
  fs::create_symlink(share / "Films/film.mkv", nested / "planted.mkv");
  EXPECT_FALSE(used(nested / "planted.mkv"));
  fs::remove(nested / "planted.mkv");

  // One of the pair's folders swapped for a link into the other.
  fs::rename(b, root_ / "pair/B.away");
  fs::create_directory_symlink(a, b);
  EXPECT_FALSE(used(b / "a.mkv"));
  EXPECT_TRUE(InRefusedLibraryFolder((b / "a.mkv").string()));
  EXPECT_TRUE(used(a / "a.mkv")) << "the folder that stayed is still the library's";

  // The nested root swapped for a link into the outer library's folder.
  fs::rename(nested, share / "nested.away");
  fs::create_directory_symlink(share / "Films", nested);
  EXPECT_FALSE(used(nested / "film.mkv"));
  EXPECT_TRUE(InRefusedLibraryFolder((nested / "film.mkv").string()));
  EXPECT_FALSE(ParentInLibrary((nested / "Sub").string()));
  EXPECT_TRUE(used(share / "Films/film.mkv")) << "the outer library's own files stay its own";
  EXPECT_TRUE(ParentInLibrary((share / "Films").string()));
}

// Where a link leads: one answer whether or not its target exists, except
// inside the library, where a missing target is a file not there. A path
// that passes outside and comes back is inside.
TEST_F(LibraryPinsTest, ALinkThatLeadsOutIsAnsweredAloneWhateverItsTarget) {
  Write(root() / "Film.mkv");
  AddLibrary("lib", root().string());
  ASSERT_TRUE(PinLibraryFolders("lib", {root().string()}));
  const fs::path beside = root_ / "shares/other", outside = elsewhere();
  fs::create_directories(beside);
  fs::create_directories(outside / "hop");
  struct Case {
    const char* name;
    const char* link;  // in the library
    fs::path target;   // what the link names
    fs::path file;     // what makes the target exist
    bool inside;       // where it leads once the target exists
  } cases[] = {
      {"inside the library", "in.mkv", root() / "Sub/in.mkv", root() / "Sub/in.mkv", true},
      {"beside the library", "beside.mkv", beside / "x.mkv", beside / "x.mkv", false},
      {"outside", "out.mkv", outside / "x.mkv", outside / "x.mkv", false},
      {"outside, named relatively", "relative.mkv", "../../private/rel.mkv", outside / "rel.mkv", false},
      {"a folder link out", "Dir", outside / "dir", outside / "dir/film.mkv", false},
      {"out and back", "chain.mkv", outside / "hop/back.mkv", root() / "back.mkv", true},
  };
  fs::create_symlink(root() / "back.mkv", outside / "hop/back.mkv");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(c.target, root() / c.link);
    // Through a folder link, the file below it.
    const fs::path path = root() / c.link / (std::string(c.link) == "Dir" ? "film.mkv" : "");
    const std::string stored = util::CleanPath(path.string());
    for (const bool exists : {false, true}) {
      SCOPED_TRACE(exists ? "the target exists" : "the target is missing");
      if (exists) Write(c.file);
      const PathStanding standing = JudgeLibraryPath(stored);
      auto handed = JudgeHandOver(stored, HandOverGrant::NotAsked);
      if (c.inside) {
        EXPECT_EQ(standing, exists ? PathStanding::Inside : PathStanding::MissingInside);
        EXPECT_EQ(handed.has_value(), exists);
        if (!handed) {
          EXPECT_EQ(handed.error().Code(), -11);
        }
        EXPECT_TRUE(LibraryFileInside(stored));
      } else {
        EXPECT_EQ(standing, exists ? PathStanding::LeadsOut : PathStanding::DanglingOut);
        ASSERT_FALSE(handed.has_value());
        EXPECT_EQ(handed.error().Code(), -16);
        EXPECT_FALSE(LibraryFileInside(stored));
      }
    }
  }
  // A plain file missing inside, and links that only lead to each other.
  EXPECT_EQ(JudgeLibraryPath((root() / "Gone/gone.mkv").string()), PathStanding::MissingInside);
  fs::create_symlink(root() / "loop2", root() / "loop1");
  fs::create_symlink(root() / "loop1", root() / "loop2");
  EXPECT_EQ(JudgeLibraryPath((root() / "loop1").string()), PathStanding::DanglingOut);
  EXPECT_EQ(JudgeHandOver((root() / "loop1").string(), HandOverGrant::NotAsked).error().Code(), -16);
  EXPECT_EQ(JudgeLibraryPath((root_ / "private/x.mkv").string()), PathStanding::NotHeld);
}

// A library stored as "films,/" by an earlier build reads back as "films":
// the rows it made under "films,/" lie in no folder of it. A file of such a
// row, the video or a subtitle, leads out by its name alone, whatever a link
// there leads to (even back into the library) and whether or not it
// exists; so does one only another library's folder holds. The library's
// own files, and the server's own ones in the metadata folder, are judged
// as before.
TEST_F(LibraryPinsTest, AFileOfAMediaRowLiesInAFolderOfItsOwnLibraryOrLeadsOut) {
  const fs::path stray = root_ / "shares/films,", other = root_ / "shares/other", meta = root_ / "meta";
  Write(root() / "Film.mkv");
  Write(other / "Other.mkv");
  Write(stray / "Old.mkv");
  Write(meta / "subtitle/converted/m/s.vtt");
  Write(elsewhere() / "secret.srt");
  fs::create_symlink(elsewhere() / "secret.srt", stray / "Old.en.srt");
  fs::create_symlink(elsewhere() / "gone.srt", stray / "Old.fr.srt");
  fs::create_symlink(root() / "Film.mkv", stray / "Back.mkv");
  fs::create_symlink(elsewhere() / "secret.srt", root() / "Film.en.srt");
  Exec("INSERT INTO media_server (guid, meta_dir) VALUES ('s', ?)", {db::Value(meta.string())});
  AddLibrary("lib", root().string());
  AddLibrary("other", other.string());
  AddItem({.Guid = "film", .Type = itemtype::Movie}, "lib");
  AddMedia("m", "film", (stray / "Old.mkv").string());

  const struct {
    const char* name;
    fs::path path;
    PathStanding standing;
  } cases[] = {
      {"in its library's folder", root() / "Film.mkv", PathStanding::Inside},
      {"missing in its library's folder", root() / "Gone.mkv", PathStanding::MissingInside},
      {"a link in its library's folder leading out", root() / "Film.en.srt", PathStanding::LeadsOut},
      {"a plain file in no folder of its library", stray / "Old.mkv", PathStanding::LeadsOut},
      {"a link there to a private file", stray / "Old.en.srt", PathStanding::LeadsOut},
      {"a link there to nothing", stray / "Old.fr.srt", PathStanding::LeadsOut},
      {"a link there back into its library", stray / "Back.mkv", PathStanding::LeadsOut},
      {"missing there", stray / "Gone.mkv", PathStanding::LeadsOut},
      {"in another library's folder only", other / "Other.mkv", PathStanding::LeadsOut},
      {"the server's own file in the metadata folder", meta / "subtitle/converted/m/s.vtt", PathStanding::NotHeld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.path.string();
    EXPECT_EQ(JudgeMediaFile(path, "m"), c.standing);
    const bool usable = c.standing != PathStanding::LeadsOut;
    EXPECT_EQ(MediaFileInside(path, "m"), usable);
    EXPECT_EQ(OpenMediaFile(path, "m").has_value(), usable && fs::is_regular_file(c.path));
  }
  EXPECT_EQ(JudgeMediaFile((root() / "Film.mkv").string(), "no-such-media"), PathStanding::LeadsOut)
      << "a file of no known row has no library";
}

// Judges on several threads while the libraries keep changing: each read
// after a change keeps a new list of the libraries in the process cache in
// place of the one the other judges may still be going through.
TEST_F(LibraryPinsTest, ConcurrencyJudgesWhileTheLibrariesChange) {
  Write(root() / "Film.mkv");
  // Many libraries, so that a judge takes a while over the list.
  for (int i = 0; i < 40; ++i)
    AddLibrary("other" + std::to_string(i), (root_ / "shares/other").string() + std::to_string(i));
  AddLibrary("lib", root().string());
  ASSERT_TRUE(PinLibraryFolders("lib", {root().string()}));
  const std::string film = (root() / "Film.mkv").string();
  std::atomic<int> wrong{0};
  std::vector<std::jthread> judges;
  for (int t = 0; t < 4; ++t) {
    judges.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (JudgeLibraryPath(film) != PathStanding::Inside) wrong.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(PinLibraryFolders("lib", {root().string()}));
  judges.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zelk::setting
