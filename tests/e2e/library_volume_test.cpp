// A library on a volume of its own (a USB disk, a second array), through the
// real binary: the volume a tmpfs bind-mounted at the library's folder in the
// test's own mount namespace. While it is not mounted a scan deletes no row
// and lists the missing files for the user; once it is back, the list
// confirmed deletes nothing and a scan finds the same items with their marks.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library_fixture.h"
#include "support/eventually.h"

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Whether this process has a mount namespace of its own (isolated.sh makes
// one as root and names the one it left), where a mount touches nothing of
// the machine's.
bool PrivateMounts() {
  const char* outer = std::getenv("ZELK_OUTER_MOUNT_NS");
  std::error_code ec;
  const fs::path own = fs::read_symlink("/proc/self/ns/mnt", ec);
  return outer != nullptr && *outer != '\0' && !ec && own.string() != outer;
}

// Takes the mounts made below a folder down however the test ends.
struct Mounts {
  std::vector<fs::path> points;
  ~Mounts() {
    for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
};

int AnswerCode(const json& answer) {
  return answer.is_object() ? answer.value("code", -1000) : -1000;
}

class LibraryVolumeE2e : public LibraryE2e {
 protected:
  // The paths the library's data check lists for the user once it lists
  // `count`; empty (a failure added) when it never does.
  std::set<std::string> ListedOnce(const std::string& library, std::size_t count) {
    json listed;
    if (!testsupport::Eventually(
            [&] {
              listed = Api({"GET", "task/uselessList?mdb_guid=" + library});
              return AnswerCode(listed) == 0 && listed["data"]["use_less_list"].size() == count;
            },
            std::chrono::seconds(60))) {
      ADD_FAILURE() << listed.dump() << server_->Log();
      return {};
    }
    std::set<std::string> paths;
    for (const auto& entry : listed["data"]["use_less_list"]) paths.insert(entry.value("path", ""));
    return paths;
  }
  // Confirms the removal of the library's list; whether its task handled
  // `count` listed files.
  bool ListConfirmed(const std::string& library, int count) {
    if (AnswerCode(Api({"POST", "task/removeUseless", json{{"mdb_guid", library}, {"remove_type", 1}}.dump()})) != 0)
      return false;
    return testsupport::Eventually(
        [&] {
          const json running = Api({"GET", "task/running"});
          if (AnswerCode(running) != 0) return false;
          for (const auto& t : running["data"])
            if (t["ancestor"] == library && t["type"] == "TaskRemoveUseless" && t["success_count"] == count)
              return true;
          return false;
        },
        std::chrono::seconds(60));
  }
};

TEST_F(LibraryVolumeE2e, ALibraryOnAVolumeThatIsNotMountedLosesNoRow) {
  if (!PrivateMounts())
    GTEST_SKIP() << "needs a mount namespace of its own (run through tests/e2e/isolated.sh as root)";
  const fs::path disk = dir_.Path() / "disk";            // the volume's storage
  const fs::path usb = dir_.Path() / "library" / "usb";  // its mount point, the library's folder
  fs::create_directories(disk);
  fs::create_directories(usb);
  Mounts mounts;
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  mounts.points.push_back(disk);
  const auto plug = [&] {
    const bool ok = ::mount(disk.c_str(), usb.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (ok) mounts.points.push_back(usb);
    return ok;
  };
  const auto unplug = [&] { return ::umount2(usb.c_str(), MNT_DETACH) == 0; };
  ASSERT_TRUE(MakeVideo(disk / "Harbour/harbour.mkv"));
  ASSERT_TRUE(MakeVideo(disk / "quay.mkv"));
  // Under the mount, seen only while the volume is away: the folder is not
  // empty then, only its device tells.
  std::ofstream(usb / "not-mounted.txt") << "x";
  ASSERT_TRUE(plug()) << std::strerror(errno);

  json init = InitSystem(0);
  ASSERT_EQ(init["code"], 0) << init.dump();
  const std::string library = NewLibrary("Disk", "Others", usb);
  ASSERT_FALSE(library.empty());
  const std::set<std::string> catalogued = {(usb / "Harbour/harbour.mkv").string(), (usb / "quay.mkv").string()};
  ASSERT_TRUE(testsupport::Eventually([&] { return Catalogue(library) == catalogued; }, std::chrono::seconds(60)))
      << ::testing::PrintToString(Catalogue(library));
  const auto items = [&] { return Column("SELECT item_guid FROM item_media ORDER BY path", {}); };
  const std::vector<std::string> before = items();
  ASSERT_EQ(before.size(), 2u);
  for (const auto& item : before) ASSERT_EQ(Api({"PUT", "item/favorite", json{{"item_guid", item}}.dump()})["code"], 0);
  const auto marks = [&] { return Column("SELECT item_guid FROM item_user_favorite ORDER BY item_guid", {}); };
  const std::vector<std::string> marked = marks();
  ASSERT_EQ(marked.size(), 2u);

  // Not mounted: the mount point stands where the library was saved.
  ASSERT_TRUE(unplug()) << std::strerror(errno);
  ASSERT_TRUE(fs::exists(usb / "not-mounted.txt"));
  ASSERT_EQ(AnswerCode(Api({"POST", "mdb/scan/" + library, "{}"})), 0);
  EXPECT_EQ(ListedOnce(library, 2), catalogued);
  EXPECT_EQ(Catalogue(library), catalogued);
  EXPECT_NE(server_->Log().find("cannot be reached (its volume is not mounted"), std::string::npos)
      << "the scan says why it skips the folder";

  // Back, and the earlier list confirmed: its files are there, nothing goes.
  ASSERT_TRUE(plug()) << std::strerror(errno);
  ASSERT_TRUE(ListConfirmed(library, 2)) << "the confirmed removal handles both listed files";
  EXPECT_EQ(Catalogue(library), catalogued);

  // Scanned again: the same items, with their marks.
  ASSERT_TRUE(Settled(library));
  ASSERT_EQ(AnswerCode(Api({"POST", "mdb/scan/" + library, "{}"})), 0);
  ASSERT_TRUE(Settled(library));
  EXPECT_EQ(Catalogue(library), catalogued);
  EXPECT_EQ(items(), before);
  EXPECT_EQ(marks(), marked);
  EXPECT_EQ(AnswerCode(Api({"GET", "task/uselessList?mdb_guid=" + library})), -6) << "nothing waits for the user";
}

// The library's folder holds something else in its volume's place: a fresh
// file system holding only "lost+found" mounted there (a slot that got
// another disk, a failed disk swapped before the restore), or a bind mount
// of a folder of the same file system gone with a stray file in the folder
// under it. A scan deletes no row and lists the files for the user; with the
// volume back, a scan finds the same items with their marks.
TEST_F(LibraryVolumeE2e, ALibraryWhoseVolumeIsReplacedLosesNoRow) {
  if (!PrivateMounts())
    GTEST_SKIP() << "needs a mount namespace of its own (run through tests/e2e/isolated.sh as root)";
  Mounts mounts;
  const auto mount = [&](const fs::path& what, const fs::path& at, const char* type, unsigned long flags) {
    const bool ok = ::mount(what.c_str(), at.c_str(), type, flags, type == nullptr ? nullptr : "size=64m") == 0;
    if (ok) mounts.points.push_back(at);
    return ok;
  };
  const auto unmount = [](const fs::path& at) { return ::umount2(at.c_str(), MNT_DETACH) == 0; };
  json init = InitSystem(0);
  ASSERT_EQ(init["code"], 0) << init.dump();
  const auto items = [&](const std::string& library) {
    return Column(
        "SELECT m.item_guid FROM item_media m JOIN item_ancestor a ON a.item_guid = m.item_guid "
        "WHERE a.ancestor_guid = ? ORDER BY m.path",
        {library});
  };
  const auto marks = [&](const std::string& library) {
    return Column(
        "SELECT f.item_guid FROM item_user_favorite f JOIN item_ancestor a ON a.item_guid = f.item_guid "
        "WHERE a.ancestor_guid = ? ORDER BY f.item_guid",
        {library});
  };

  const struct {
    const char* name;
    bool sameFileSystem;  // the volume a folder of the test's own file system (else a tmpfs)
  } cases[] = {{"a fresh file system holding only lost+found in its place", false},
               {"a bind mount gone, a stray file in its folder", true}};
  int round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string n = std::to_string(++round);
    const fs::path store = dir_.Path() / ("store-" + n);                // what the volume holds
    const fs::path folder = dir_.Path() / "library" / ("volume-" + n);  // the library's folder
    fs::create_directories(store);
    fs::create_directories(folder);
    if (!k.sameFileSystem && !mount("tmpfs", store, "tmpfs", 0))
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    ASSERT_TRUE(MakeVideo(store / "Harbour/harbour.mkv"));
    ASSERT_TRUE(MakeVideo(store / "quay.mkv"));
    if (k.sameFileSystem) std::ofstream(folder / "README.txt") << "x";
    ASSERT_TRUE(mount(store, folder, nullptr, MS_BIND)) << std::strerror(errno);

    const std::string real = fs::canonical(folder).string();
    const std::string library = NewLibrary("Volume " + n, "Others", folder);
    ASSERT_FALSE(library.empty());
    const std::set<std::string> catalogued = {(folder / "Harbour/harbour.mkv").string(),
                                              (folder / "quay.mkv").string()};
    ASSERT_TRUE(testsupport::Eventually([&] { return Catalogue(library) == catalogued; }, std::chrono::seconds(60)))
        << ::testing::PrintToString(Catalogue(library));
    const std::vector<std::string> before = items(library);
    ASSERT_EQ(before.size(), 2u);
    for (const auto& item : before)
      ASSERT_EQ(Api({"PUT", "item/favorite", json{{"item_guid", item}}.dump()})["code"], 0);
    const std::vector<std::string> marked = marks(library);
    ASSERT_EQ(marked.size(), 2u);

    // Something else in the volume's place.
    ASSERT_TRUE(unmount(folder)) << std::strerror(errno);
    if (!k.sameFileSystem) {
      ASSERT_TRUE(mount("tmpfs", folder, "tmpfs", 0)) << std::strerror(errno);
      fs::create_directory(folder / "lost+found");
    }
    ASSERT_EQ(AnswerCode(Api({"POST", "mdb/scan/" + library, "{}"})), 0);
    EXPECT_EQ(ListedOnce(library, 2), catalogued);
    EXPECT_EQ(Catalogue(library), catalogued);
    // Neither is walked: "lost+found" at a mount point's top is no entry of
    // the library, and a bind mount is told by its mount.
    const std::string why = k.sameFileSystem ? "cannot be reached (its volume is not mounted: " + real
                                             : "cannot be reached (it holds nothing a scan would walk";
    EXPECT_NE(server_->Log().find(why), std::string::npos) << "the scan says why it skips the folder";

    // The volume back; the list dismissed by confirming it (its files are
    // there: nothing goes), and scanned again.
    if (!k.sameFileSystem) {
      ASSERT_TRUE(unmount(folder)) << std::strerror(errno);
    }
    ASSERT_TRUE(mount(store, folder, nullptr, MS_BIND)) << std::strerror(errno);
    ASSERT_TRUE(ListConfirmed(library, 2));
    ASSERT_TRUE(Settled(library));
    ASSERT_EQ(AnswerCode(Api({"POST", "mdb/scan/" + library, "{}"})), 0);
    ASSERT_TRUE(Settled(library));
    EXPECT_EQ(Catalogue(library), catalogued);
    EXPECT_EQ(items(library), before);
    EXPECT_EQ(marks(library), marked);
    EXPECT_EQ(AnswerCode(Api({"GET", "task/uselessList?mdb_guid=" + library})), -6) << "nothing waits for the user";
  }
}

}  // namespace
}  // namespace zelk::e2e
