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

class LibraryVolumeE2e : public LibraryE2e {};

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
  const auto code = [](const json& answer) { return answer.is_object() ? answer.value("code", -1000) : -1000; };

  // Not mounted: the mount point stands where the library was saved.
  ASSERT_TRUE(unplug()) << std::strerror(errno);
  ASSERT_TRUE(fs::exists(usb / "not-mounted.txt"));
  ASSERT_EQ(code(Api({"POST", "mdb/scan/" + library, "{}"})), 0);
  json listed;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        listed = Api({"GET", "task/uselessList?mdb_guid=" + library});
        return code(listed) == 0 && listed["data"]["use_less_list"].size() == 2;
      },
      std::chrono::seconds(60)))
      << listed.dump() << server_->Log();
  std::set<std::string> listedPaths;
  for (const auto& entry : listed["data"]["use_less_list"]) listedPaths.insert(entry.value("path", ""));
  EXPECT_EQ(listedPaths, catalogued);
  EXPECT_EQ(Catalogue(library), catalogued);
  EXPECT_NE(server_->Log().find("cannot be reached (its volume is not mounted"), std::string::npos)
      << "the scan says why it skips the folder";

  // Back, and the earlier list confirmed: its files are there, nothing goes.
  ASSERT_TRUE(plug()) << std::strerror(errno);
  ASSERT_EQ(code(Api({"POST", "task/removeUseless", json{{"mdb_guid", library}, {"remove_type", 1}}.dump()})), 0);
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        const json running = Api({"GET", "task/running"});
        if (code(running) != 0) return false;
        for (const auto& t : running["data"])
          if (t["ancestor"] == library && t["type"] == "TaskRemoveUseless" && t["success_count"] == 2) return true;
        return false;
      },
      std::chrono::seconds(60)))
      << "the confirmed removal handles both listed files";
  EXPECT_EQ(Catalogue(library), catalogued);

  // Scanned again: the same items, with their marks.
  ASSERT_TRUE(Settled(library));
  ASSERT_EQ(code(Api({"POST", "mdb/scan/" + library, "{}"})), 0);
  ASSERT_TRUE(Settled(library));
  EXPECT_EQ(Catalogue(library), catalogued);
  EXPECT_EQ(items(), before);
  EXPECT_EQ(marks(), marked);
  EXPECT_EQ(code(Api({"GET", "task/uselessList?mdb_guid=" + library})), -6) << "nothing waits for the user";
}

}  // namespace
}  // namespace zelk::e2e
