/*
 * Tests the block hash, the permit-limited hashing, the path helpers and the cloud-drive mount
 * checks with small file trees and fake readers. Tests that touch the disk share a fixture with a
 * temporary directory, while the pure path tests do without one. Expected hashes come from a
 * second computation over the bytes in memory, independent of the code under test. Concurrency
 * becomes visible through injected hashers and device readers that count their callers. These
 * capture the test's locals by reference, so those locals must outlive the calls.
 */
#include "internal/util/file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "infra/keylock/keylock.h"
#include "internal/util/filehash.h"
#include "support/tempdir.h"

namespace zelk::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The reference hash, computed the slow obvious way.
std::uint64_t ReferenceHash(const std::string& bytes) {
  // Adds up the 8192 little-endian words that start at `offset`. There is no bounds check, so
  // 65536 bytes must follow the offset.
  auto words = [&](std::size_t offset) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < 65536; i += 8) {
      std::uint64_t w = 0;
      for (std::size_t b = 0; b < 8; ++b)
        w |= std::uint64_t(static_cast<unsigned char>(bytes[offset + i + b])) << (8 * b);
      sum += w;
    }
    return sum;
  };
  // The input needs at least 65536 bytes, or the unsigned subtraction wraps. For 65537 bytes the
  // blocks start at 0 and 1, and the 65535 bytes they share count in both sums.
  return words(0) + words(bytes.size() - 65536) + bytes.size();
}

// Repeatable pseudo-random bytes from a xorshift generator: the same size and seed give the same
// file. A xorshift state of 0 stays 0 for good, and the + 1 keeps seed 0 out of that.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

class FileTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return (root_ / rel).string(); }
  // The stream is a temporary that ends with its statement, so the bytes are written and the file
  // closed before the path is returned. An existing file is replaced.
  std::string Make(const std::string& rel, const std::string& bytes) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(P(rel), std::ios::binary) << bytes;
    return P(rel);
  }
  std::string Make(const std::string& rel, std::size_t size) const { return Make(rel, std::string(size, 'z')); }
  testsupport::TempDir tmp_;
  // Must stay below tmp_, since members are initialised in the order of their declaration and this
  // one reads tmp_.
  const std::filesystem::path root_ = tmp_.Path();
};

TEST_F(FileTest, BlockHashAroundTheSizeLimits) {
  EXPECT_EQ(GetBlockHash(Make("small.mkv", 65535)).error().Text(), "File is too small");
  // Both blocks sum to 0, which leaves only the size: 65536 is 0x10000.
  EXPECT_EQ(*GetBlockHash(Make("zero.mkv", std::string(65536, '\0'))), "10000");
  // Sizes at and around the point where the two blocks stop overlapping.
  for (std::size_t size : {65536u, 65537u, 100000u, 131071u, 131072u, 131073u, 1000003u}) {
    // The size doubles as the seed, so files of different sizes also differ in content.
    std::string bytes = Pattern(size, static_cast<unsigned>(size));
    std::string path = Make("f" + std::to_string(size) + ".mkv", bytes);
    EXPECT_EQ(*GetBlockHash(path), fmt::format("{:x}", ReferenceHash(bytes))) << size;
  }
  EXPECT_EQ(GetBlockHash("").error().Text(), "empty");
  EXPECT_EQ(GetBlockHash(P("missing.mkv")).error().Text(), "file not exist");
}

TEST_F(FileTest, HashWrapsAroundAndDropsLeadingZeros) {
  // All-0xff blocks: 2*8192 words of 2^64-1 plus the size, modulo 2^64.
  std::string bytes(65536, '\xff');
  // A word of 2^64-1 counts as -1, so the 16384 words give -16384. Adding the size leaves 49152,
  // printed as "c000" without padding to 16 digits.
  std::uint64_t want = std::uint64_t(0) - 16384 + 65536;
  EXPECT_EQ(*GetBlockHash(Make("ff.mkv", bytes)), fmt::format("{:x}", want));
}

// Default() answers the bound instance while it lives; without one, an
// instance of the default options for each caller.
TEST_F(FileTest, DefaultIsTheBoundInstance) {
  // Holding the first instance keeps its address in use, so the second cannot land on the same one
  // and compare equal by chance.
  const auto unbound = File::Default();
  EXPECT_NE(unbound.get(), File::Default().get());
  {
    BoundFile bound(File::Options{.mountRoot = P("vol02")});
    EXPECT_EQ(File::Default().get(), &bound.Get());
    EXPECT_EQ(File::Default()->GetWebDavMountPoint(P("vol02/1000-1-abc/movie.mkv")), P("vol02/1000-1-abc"));
  }
  // The binding ended with the block, so the default mount root applies again and the temporary
  // path is not below it.
  EXPECT_EQ(File::Default()->GetWebDavMountPoint(P("vol02/1000-1-abc/movie.mkv")), "");
}

TEST_F(FileTest, HashInLimitOfAFileAndADiscFolder) {
  File file(File::Options{.mountRoot = P("vol02")});
  std::string bytes = Pattern(70000, 7);
  auto one = file.GetFileHashInLimit(Make("movie.mkv", bytes));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->hash, fmt::format("{:x}", ReferenceHash(bytes)));
  EXPECT_EQ(one->size, 70000);
  EXPECT_EQ(one->info.name, "movie.mkv");

  // Ten bytes are below the hash's minimum of 65536, so the hash error turns into an empty result.
  EXPECT_FALSE(file.GetFileHashInLimit(Make("tiny.mkv", 10)).has_value());
  EXPECT_FALSE(file.GetFileHashInLimit(P("absent.mkv")).has_value());

  // A Blu-ray folder: the largest stream wins; of two equal largest, the
  // first in lexical order.
  Make("disc/BDMV/index.bdmv", 200);
  Make("disc/BDMV/STREAM/00001.m2ts", Pattern(90000, 1));
  std::string first = Pattern(150000, 2);
  Make("disc/BDMV/STREAM/00002.m2ts", first);
  // As large as 00002 but with other bytes, so letting the later file win the tie would change the
  // hash.
  Make("disc/BDMV/STREAM/00003.m2ts", Pattern(150000, 3));
  // Larger than all the streams, yet it must not win because its name is not that of a video.
  Make("disc/BDMV/STREAM/00004.txt", 900000);
  // Sorts last in its folder and points at a real video outside the disc. The walk must neither
  // follow it nor count it.
  fs::create_symlink(P("movie.mkv"), P("disc/BDMV/STREAM/99999.mkv"));
  auto disc = file.GetFileHashInLimit(P("disc"));
  ASSERT_TRUE(disc.has_value());
  EXPECT_EQ(disc->hash, fmt::format("{:x}", ReferenceHash(first)));
  EXPECT_TRUE(disc->info.isDir);
  EXPECT_EQ(disc->size, 90000 + 150000);  // each file that in turn became the largest ("STREAM" < "index.bdmv")

  auto largest = GetDirMaxFilePathAndSize(P("disc"));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->first, P("disc/BDMV/STREAM/00002.m2ts"));
  EXPECT_EQ(largest->second, 150000);

  Make("novideo/a.txt", 100000);
  EXPECT_FALSE(file.GetFileHashInLimit(P("novideo")).has_value());
  EXPECT_EQ(GetDirMaxFilePathAndSize(P("novideo")).error().Text(), "no video file");
}

// A hasher that counts how many run at once and holds them until released.
class HashProbe {
 public:
  // Waiting releases mu_, so further callers can enter and be counted while earlier ones are held.
  // After Open() the condition is already true and callers pass straight through.
  Expected<std::string> operator()(const std::string&) {
    std::unique_lock lock(mu_);
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    // Held hashers and WaitRunning share this condition variable, so waking just one waiter could
    // pick a hasher and leave the test asleep.
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --running_;
    return std::string("h");
  }
  // Waits until exactly `n` run; false when that does not happen within 5 s.
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return running_ == n; });
  }
  int Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }
  // Opens for good: nothing sets open_ back, so callers that get their permit later are not held
  // either.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int running_ = 0;
  int maxRunning_ = 0;
  bool open_ = false;
};

TEST_F(FileTest, ConcurrencyPermitsBoundLocalAndWebDavHashing) {
  HashProbe local;
  HashProbe webdav;
  // Ten bytes are enough here, as the injected hasher never reads the file.
  std::string localFile = Make("local.mkv", 10);
  std::string davFile = Make("vol02/1000-1-abc/movie.mkv", 10);
  File file(File::Options{
      .mountRoot = P("vol02"),
      .hash = [&](const std::string& path) { return path == davFile ? webdav(path) : local(path); },
  });
  std::atomic<int> done{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 40; ++i) {
    // The bool adds 1 for a result and 0 for none, so the total counts the successful calls.
    threads.emplace_back([&] { done += file.GetFileHashInLimit(localFile).has_value(); });
  }
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { done += file.GetFileHashInLimit(davFile).has_value(); });
  }
  ASSERT_TRUE(local.WaitRunning(30));
  ASSERT_TRUE(webdav.WaitRunning(1));  // a busy local side does not hold WebDAV back
  std::this_thread::sleep_for(50ms);   // give a 31st or a 2nd caller the chance to slip in
  EXPECT_EQ(local.Running(), 30);
  EXPECT_EQ(webdav.Running(), 1);
  // The 30 held calls finish and the other 10 follow as permits come free. The maximum checked
  // below covers that phase too.
  local.Open();
  webdav.Open();
  // Destroying a jthread joins it, so the results of all 40 + 4 calls are in before `done` is
  // read.
  threads.clear();
  EXPECT_EQ(done.load(), 44);
  EXPECT_EQ(local.MaxRunning(), 30);
  EXPECT_EQ(webdav.MaxRunning(), 1);
}

TEST_F(FileTest, PermitIsReturnedWhenHashingFails) {
  File file(File::Options{.mountRoot = P("vol02"),
                          .localPermits = 1,
                          .hash = [](const std::string&) -> Expected<std::string> { return Fail("boom"); }});
  // The file exists, so a missing path is not what makes the calls fail.
  std::string f = Make("a.mkv", 10);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(file.GetFileHashInLimit(f).has_value());  // would hang on a lost permit
}

TEST(FileMountTest, MountPointsAndWebDav) {
  File file(File::Options{.mountRoot = "/vol02"});
  struct Case {
    const char* path;
    const char* mount;
    const char* webdav;
  };
  // Split at "-", "1000-1-a-b" has four parts and qualifies, while "1000-1" has only two. An empty
  // first element names no mount, "/vol020" merely shares its first letters with the root, and
  // ".." leads out of it.
  const Case cases[] = {
      {"/vol02/1000-1-abc/movie.mkv", "/vol02/1000-1-abc", "/vol02/1000-1-abc"},
      {"/vol02/1000-2-abc/movie.mkv", "/vol02/1000-2-abc", ""},
      {"/vol02/1000-1/movie.mkv", "/vol02/1000-1", ""},
      {"/vol02/1000-1-a-b", "/vol02/1000-1-a-b", "/vol02/1000-1-a-b"},
      {"/vol1/x", "", ""},
      {"/vol02/", "", ""},
      {"/vol02//x", "", ""},
      {"/vol02", "", ""},
      {"/vol020/1000-1-abc/x", "", ""},
      {"/vol02/../etc/x", "", ""},
  };
  for (const auto& c : cases) {
    auto [mount, ok] = file.IsMountPoint(c.path);
    EXPECT_EQ(mount, c.mount) << c.path;
    // An empty expected mount stands for an expected false.
    EXPECT_EQ(ok, *c.mount != '\0') << c.path;
    EXPECT_EQ(file.GetWebDavMountPoint(c.path), c.webdav) << c.path;
  }
}

TEST(FileMountTest, PathHelpers) {
  // The digits are read as decimal, so the leading zero vanishes.
  EXPECT_EQ(*File::ExtractVolNumber("/vol02/x"), 2);
  EXPECT_EQ(*File::ExtractVolNumber("/a/vol17/b"), 17);
  EXPECT_EQ(File::ExtractVolNumber("/volx/1").error().Text(), "path format invalid");
  // The digits match the format but exceed an int. Only the fixed prefix is compared, because the
  // reason follows it.
  EXPECT_TRUE(
      File::ExtractVolNumber("/vol99999999999999999999/x").error().Text().starts_with("number conversion failed: "));

  EXPECT_EQ(File::GetParentDirFromList({"/vol1/other", "/vol1/media/"}, "/vol1/media/a.mkv"), "/vol1/media");
  EXPECT_EQ(File::GetParentDirFromList({"/"}, "/a"), "/");
  // Sharing leading characters is not enough: "/vol1/med" ends in the middle of the name "media".
  EXPECT_EQ(File::GetParentDirFromList({"/vol1/med"}, "/vol1/media/a.mkv"), "");
  // The ".." counts: the path comes down to "/vol1/x", outside the listed directory.
  EXPECT_EQ(File::GetParentDirFromList({"/vol1/media"}, "/vol1/media/../x"), "");

  using V = std::vector<std::string>;
  EXPECT_EQ(File::SplitPathToDirs("/a/b/c.mkv"), (V{"/a", "/a/b"}));
  // With a trailing "/" the last folder counts as an ancestor, so the list equals that of a file
  // inside "/a/b".
  EXPECT_EQ(File::SplitPathToDirs("/a/b/"), (V{"/a", "/a/b"}));
  EXPECT_EQ(File::SplitPathToDirs("a/b/c"), (V{"a", "a/b"}));
  EXPECT_EQ(File::SplitPathToDirs(""), V{});
  EXPECT_EQ(File::SplitPathToDirs("/a"), V{});
}

TEST_F(FileTest, MountPointDieByDeviceId) {
  fs::create_directories(P("vol02/1000-1-abc"));
  fs::create_directories(P("vol02/1000-1-live"));
  std::atomic<int> rootReads{0};
  std::uint64_t rootDev = 0;  // 0 first: the root cannot be read yet
  // The fake gives 77 for the live mount, 5 for the abc one and 0, meaning unreadable, for other
  // paths. Reads of the root are counted and answer the current rootDev.
  File file(File::Options{.mountRoot = P("vol02"), .deviceId = [&](const std::string& path) -> std::uint64_t {
                            if (path == P("vol02")) {
                              ++rootReads;
                              return rootDev;
                            }
                            return path.ends_with("live") ? 77 : path.ends_with("abc") ? 5 : 0;
                          }});
  EXPECT_TRUE(file.MountPointDie(P("vol02/1000-1-live/m.mkv")));  // root unreadable
  rootDev = 5;
  EXPECT_FALSE(file.MountPointDie(P("vol02/1000-1-live/m.mkv")));
  EXPECT_TRUE(file.MountPointDie(P("vol02/1000-1-abc/m.mkv")));  // same device as the root: not mounted
  EXPECT_TRUE(file.MountPointDie(P("vol02/1000-1-gone/m.mkv")));
  rootDev = 99;  // kept once known
  EXPECT_FALSE(file.MountPointDie(P("vol02/1000-1-live/m.mkv")));
  // One failed read that gave 0 and one that gave 5. The count is the proof that the value is
  // kept, since 77 differs from 99 just as it does from 5.
  EXPECT_EQ(rootReads.load(), 2);
  // A path outside the mount root belongs to no cloud mount and so is not reported as gone.
  EXPECT_FALSE(file.MountPointDie(P("elsewhere/m.mkv")));

  // With the real device reader, a plain directory is on the root's device.
  File real(File::Options{.mountRoot = P("vol02")});
  EXPECT_TRUE(real.MountPointDie(P("vol02/1000-1-abc/m.mkv")));
}

TEST_F(FileTest, ConcurrencyMountChecksSerialisePerMount) {
  // A private table, so that the size checked at the end counts only the names locked by this
  // test.
  keylock::Table locks;
  std::mutex mu;
  std::map<std::string, int> running;
  std::map<std::string, int> maxRunning;
  int maxTotal = 0;
  int total = 0;
  File file(File::Options{.mountRoot = P("vol02"),
                          .deviceId = [&](const std::string& path) -> std::uint64_t {
                            if (path == P("vol02")) return 1;
                            {
                              std::lock_guard lock(mu);
                              maxRunning[path] = std::max(maxRunning[path], ++running[path]);
                              maxTotal = std::max(maxTotal, ++total);
                            }
                            // Sleeps without holding mu, which gives overlapping checks time to
                            // show up in the counters. Holding it would make the fake itself run
                            // them one by one.
                            std::this_thread::sleep_for(2ms);
                            std::lock_guard lock(mu);
                            --running[path];
                            --total;
                            // Differs from the root's 1, so both mounts count as present.
                            return 2;
                          },
                          .locks = &locks});
  std::vector<std::jthread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // Odd threads check one mount and even threads the other, so 8 threads compete for each lock
      // name.
      for (int k = 0; k < 5; ++k) EXPECT_FALSE(file.MountPointDie(P(i % 2 ? "vol02/m-1-a/x" : "vol02/m-1-b/x")));
    });
  }
  threads.clear();
  EXPECT_EQ(maxRunning[P("vol02/m-1-a")], 1);
  EXPECT_EQ(maxRunning[P("vol02/m-1-b")], 1);
  // A lock name must leave the table once its last user is done.
  EXPECT_EQ(locks.Size(), 0u);
}

}  // namespace
}  // namespace zelk::util
