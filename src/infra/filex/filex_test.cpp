/*
 * Exercises file and directory creation, the renaming strategies and the permission walk against a
 * real temporary directory. The shared fixture clears the process's creation mask before a test
 * and restores it afterwards, and its helpers turn relative names into paths there and read back
 * modes, contents and listings. The permission tests extend that fixture and run once per worker
 * count, so the serial and the concurrent walk answer to the same expectations. Most checks look
 * at what the file system holds after the call, because several different outcomes share the same
 * success status.
 */
#include "infra/filex/filex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"

namespace zelk::filex {
namespace {

namespace fs = std::filesystem;

// Several tests compare the exact listing of the root, so they rely on starting in an empty
// directory and on a fixture object of their own, which GoogleTest constructs per test.
class FilexTest : public ::testing::Test {
 protected:
  // The mask belongs to the whole process, so it has to be cleared before the test body creates
  // anything. Under a mask of 077, for example, a file created with 0644 would come out as 0600.
  void SetUp() override {
    // Modes are asserted exactly; the creation mask would otherwise cut them.
    oldMask_ = ::umask(0);
  }
  void TearDown() override { ::umask(oldMask_); }

  // `rel` must be relative: the path operator drops dir_ when its right side is absolute.
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  // Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
  // file type but keeps the setuid, setgid and sticky bits. If lstat fails the test is marked
  // failed and 0 comes back.
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // The temporary stream is closed at the end of its statement, before the chmod, so even a mode
  // without owner write (0070) can be given to a file with content. The chmod is needed because
  // the stream cannot choose a mode and an existing file keeps its old one.
  static void Write(const std::string& p, const std::string& text, mode_t mode = 0644) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  // A file that cannot be opened also reads as "", so an expectation of empty content needs a
  // check of the names beside it.
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Lists one level only. The iterator's order is unspecified, hence the sort before a comparison
  // with a fixed list.
  std::vector<std::string> Names(const std::string& rel = "") const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / rel)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static CreateOptions Answering(int action) {
    CreateOptions o;
    o.OnTargetExists = [action](const std::string&) { return action; };
    return o;
  }

  testsupport::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are built in declaration
  // order.
  const std::filesystem::path dir_ = tmp_.Path();
  mode_t oldMask_ = 0;
};

// With no callbacks set, an existing target is renamed. The first call finds movie.mkv taken and
// creates movie.mkv_1; the second finds both taken and creates movie.mkv_2. The number follows the
// whole name, extension included.
TEST_F(FilexTest, CreateFileOnExistingPathMakesNumberedSiblings) {
  const std::string movie = P("movie.mkv");
  Write(movie, "original");
  ASSERT_TRUE(CreateFile(movie, {}));
  ASSERT_TRUE(CreateFile(movie, {}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"movie.mkv", "movie.mkv_1", "movie.mkv_2"}));
  EXPECT_EQ(Read(movie), "original");
  EXPECT_EQ(Mode(movie + "_1"), 0644u);  // FPerm 0 means 0644
}

TEST_F(FilexTest, FiftyTakenSiblingsIsAConflict) {
  const std::string base = P("a");
  Write(base, "");
  // Takes _1 to _50, exactly the names the default strategy tries, so the search ends without
  // reaching _51.
  for (int i = 1; i <= 50; ++i) Write(base + "_" + std::to_string(i), "");
  auto s = CreateFile(base, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "path conflict, too many retries");
  EXPECT_FALSE(fs::exists(base + "_51"));

  // One gap is found.
  fs::remove(base + "_37");
  // The search passes _1 to _36, which are still taken, and stops at the freed _37.
  ASSERT_TRUE(CreateFile(base, {}));
  EXPECT_TRUE(fs::exists(base + "_37"));
}

// Each case starts from one file "t" with mode 0640 and asks for 0600. The final mode therefore
// tells whether the original survived (0640) or was removed and created anew (0600).
TEST_F(FilexTest, ExistsActions) {
  struct Case {
    const char* name;
    int action;
    std::string expectContent;  // of the original path afterwards
    std::vector<std::string> expectNames;
  };
  const Case cases[] = {
      {"skip", TargetExistsSkip, "keep me", {"t"}},
      {"goOn", 7, "keep me", {"t"}},  // any other value: the existing file is opened, not truncated
      {"remove", TargetExistsRemove, "", {"t"}},
      {"rename", TargetExistsRename, "keep me", {"t", "t_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rename case leaves t_1 behind, so both names are cleared; remove_all on a missing path
    // is no error.
    fs::remove_all(P("t"));
    fs::remove_all(P("t_1"));
    Write(P("t"), "keep me", 0640);
    auto o = Answering(c.action);
    o.FPerm = 0600;
    ASSERT_TRUE(CreateFile(P("t"), o));
    EXPECT_EQ(Read(P("t")), c.expectContent);
    EXPECT_EQ(Names(), c.expectNames);
    EXPECT_EQ(Mode(P("t")), c.action == TargetExistsRemove ? 0600u : 0640u);
  }
}

TEST_F(FilexTest, RemoveReplacesADirectoryWithEverythingInIt) {
  fs::create_directories(P("d/sub"));
  Write(P("d/sub/f"), "x");
  ASSERT_TRUE(CreateFile(P("d"), Answering(TargetExistsRemove)));
  EXPECT_TRUE(fs::is_regular_file(P("d")));
}

TEST_F(FilexTest, MissingParentWithoutAutoCreateSucceedsWithNothingCreated) {
  ASSERT_TRUE(CreateFile(P("no/such/dir/f"), {}));
  ASSERT_TRUE(CreateDir(P("no/such/dir"), {}));
  // Success alone cannot be told from a real creation; the empty listing shows that not even the
  // first component, "no", was made.
  EXPECT_TRUE(Names().empty());
}

// Both missing levels get ParentPerm, not just the innermost, while the file itself gets FPerm.
TEST_F(FilexTest, AutoCreateParentUsesParentPerm) {
  CreateOptions o;
  o.AutoCreateParent = true;
  o.ParentPerm = 0700;
  o.FPerm = 0600;
  ASSERT_TRUE(CreateFile(P("p1/p2/f"), o));
  EXPECT_EQ(Mode(P("p1")), 0700u);
  EXPECT_EQ(Mode(P("p1/p2")), 0700u);
  EXPECT_EQ(Mode(P("p1/p2/f")), 0600u);

  CreateOptions defaults;
  defaults.AutoCreateParent = true;  // ParentPerm 0 means 0755
  ASSERT_TRUE(CreateFile(P("q1/f"), defaults));
  EXPECT_EQ(Mode(P("q1")), 0755u);
}

TEST_F(FilexTest, CreateDirWithModesAndParents) {
  CreateOptions o;
  o.DPerm = 0700;
  o.AutoCreateParent = true;
  o.ParentPerm = 0700;
  ASSERT_TRUE(CreateDir(P("meta/ab/07"), o));
  for (const char* d : {"meta", "meta/ab", "meta/ab/07"}) EXPECT_EQ(Mode(P(d)), 0700u) << d;

  ASSERT_TRUE(CreateDir(P("plain"), {}));
  EXPECT_EQ(Mode(P("plain")), 0755u);  // DPerm 0 means 0755
}

// Three ways of answering a conflict (empty callback, default record, unknown action) end alike
// here: an existing directory counts as success before any renaming shows, so no lib_1 appears.
TEST_F(FilexTest, CreateDirOnExistingDirectoryIsMkdirP) {
  fs::create_directories(P("lib"));
  Write(P("lib/keep"), "x");
  for (const auto& o : {CreateOptions{}, DefaultCreateOptions(), Answering(99)}) {
    ASSERT_TRUE(CreateDir(P("lib"), o));
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"lib"});
  EXPECT_EQ(Names("lib"), std::vector<std::string>{"keep"});

  // A file in the way is not a directory: the default renames.
  Write(P("f"), "");
  ASSERT_TRUE(CreateDir(P("f"), {}));
  EXPECT_TRUE(fs::is_directory(P("f_1")));
}

// A thread may see the path absent and then lose the race to create it, at the parents as well as
// at the leaf. Losing must count as success and must not be taken for a conflict, which would
// leave a sibling such as 07_1.
TEST_F(FilexTest, CreateDirRacingWithItselfNeverFailsOrLeavesSiblings) {
  CreateOptions o = DefaultCreateOptions();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!CreateDir(P("hash/ab/07"), o)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Names("hash/ab"), std::vector<std::string>{"07"});
  EXPECT_EQ(Names(), std::vector<std::string>{"hash"});
}

// A strategy only picks a name and creates nothing. Here m_1 is taken and m_2 is free, so the
// callback runs once, with the chosen name and not with the rejected one.
TEST_F(FilexTest, RenameStrategies) {
  Write(P("m"), "");
  Write(P("m_1"), "");
  std::vector<std::pair<std::string, std::string>> calls;
  auto rename =
      LoopUntilNoConflictTargetRename(3, [&](const std::string& a, const std::string& b) { calls.emplace_back(a, b); });
  auto got = rename(P("m"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, P("m_2"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(P("m"), P("m_2")));

  // One attempt means that only m_1 is tried, and it exists.
  auto tight = LoopUntilNoConflictEntryRename(1);
  EXPECT_EQ(tight(P("m")).error().Text(), "path conflict, too many retries");

  auto suffix = PlusSuffixEntryRename("_1");
  EXPECT_EQ(*suffix(P("m")), P("m_1"));  // unchecked, even though it exists
}

TEST_F(FilexTest, PathExistsFollowsLinks) {
  Write(P("f"), "");
  fs::create_symlink(P("f"), P("good"));
  fs::create_symlink(P("nowhere"), P("dangling"));
  EXPECT_EQ(PathExists(P("f")), true);
  EXPECT_EQ(PathExists(P("good")), true);
  EXPECT_EQ(PathExists(P("dangling")), false);
  EXPECT_EQ(PathExists(P("missing")), false);
  // The system reports this as "not a directory" rather than "no such file"; both count as absent.
  EXPECT_EQ(PathExists(P("f/below")), false);  // a file used as a directory
}

// The permission walk, serially (1) and with workers (4).
class RemovePermTest : public FilexTest, public ::testing::WithParamInterface<int> {
 protected:
  // A tree with mixed modes, a link to a file outside it and a link to a
  // directory outside it.
  void MakeTree() {
    fs::create_directories(P("root/a/b"));
    fs::create_directories(P("outside/dir"));
    Write(P("outside/secret"), "s", 0644);
    Write(P("outside/dir/inner"), "i", 0666);
    // The modes cover owner bits kept whole (0777 to 0700), in part (0644 to 0600) and absent:
    // 0070 ends as 0000.
    const std::pair<const char*, mode_t> files[] = {
        {"root/f1", 0644}, {"root/f2", 0777}, {"root/a/f3", 0666}, {"root/a/b/f4", 0640}, {"root/a/b/f5", 0070},
    };
    for (const auto& [rel, mode] : files) Write(P(rel), rel, mode);
    // Gives one directory many more entries than the four workers of the concurrent run.
    for (int i = 0; i < 40; ++i) Write(P("root/a/many" + std::to_string(i)), "", 0664);
    ::chmod(P("outside/dir").c_str(), 0755);
    ::chmod(P("root").c_str(), 0755);
    ::chmod(P("root/a").c_str(), 0775);
    ::chmod(P("root/a/b").c_str(), 0757);
    // Both links lead out of the root. Following the first would show as outside/secret falling
    // from 0644 to 0600.
    fs::create_symlink(P("outside/secret"), P("root/link-to-file"));
    fs::create_symlink(P("outside/dir"), P("root/a/link-to-dir"));
  }
  RemovePermOptions Options() const {
    RemovePermOptions o;
    o.Concurrency = GetParam();
    return o;
  }
};

TEST_P(RemovePermTest, LeavesOwnerBitsOnlyAndNeverFollowsLinks) {
  MakeTree();
  auto o = Options();
  ASSERT_TRUE(RemoveGroupOthersPermissionsWithOptions(P("root"), &o));
  // Inside the root each value is the old mode & 0700, so 0757 becomes 0700 and 0640 becomes 0600.
  // The entries under outside keep the modes MakeTree gave them.
  const std::pair<const char*, unsigned> expect[] = {
      {"root", 0700},         {"root/a", 0700},         {"root/a/b", 0700},    {"root/f1", 0600},
      {"root/f2", 0700},      {"root/a/f3", 0600},      {"root/a/b/f4", 0600}, {"root/a/b/f5", 0000},
      {"root/a/many7", 0600}, {"outside/secret", 0644}, {"outside/dir", 0755}, {"outside/dir/inner", 0666},
  };
  for (const auto& [rel, mode] : expect) EXPECT_EQ(Mode(P(rel)), mode) << rel;
  EXPECT_TRUE(fs::is_symlink(P("root/link-to-file")));
}

TEST_P(RemovePermTest, StoppedContextIsAnError) {
  MakeTree();
  std::stop_source stop;
  // Requested before the walk starts, so the walk has to notice it before its first mode change.
  stop.request_stop();
  auto o = Options();
  o.Context = stop.get_token();
  auto s = RemoveGroupOthersPermissionsWithOptions(P("root"), &o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "context canceled");
  EXPECT_EQ(Mode(P("root/f1")), 0644u);  // nothing done
}

// The same failure ends the call when no handler is set, and is reported once and passed over when
// the handler answers true.
TEST_P(RemovePermTest, MissingRootIsAnErrorUnlessOnErrorGoesOn) {
  auto o = Options();
  EXPECT_FALSE(RemoveGroupOthersPermissionsWithOptions(P("absent"), &o));
  std::vector<std::string> reported;
  o.OnError = [&](const std::string& path, const Error&) {
    reported.push_back(path);
    return true;
  };
  EXPECT_TRUE(RemoveGroupOthersPermissionsWithOptions(P("absent"), &o));
  EXPECT_EQ(reported, std::vector<std::string>{P("absent")});
}

// A link swapped in between the walk's look at an entry and the mode change
// must not carry the change to its target. The swapper flips one entry
// between a file and a link to a file outside, as fast as it can, while the
// walk runs again and again.
TEST_P(RemovePermTest, LinkSwappedInDuringTheWalkIsNotFollowed) {
  fs::create_directories(P("root"));
  fs::create_directories(P("outside"));
  Write(P("outside/secret"), "s", 0644);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string entry = P("root/entry");
    const std::string file = P("file.tmp");
    const std::string link = P("link.tmp");
    // The new file and the new link are prepared outside the root and moved in by rename, which
    // replaces the entry in one step, so the walk meets one or the other and no half-made state.
    // The unlink clears the link's name first because symlink fails on an existing one.
    while (!done) {
      Write(file, "", 0644);
      ::rename(file.c_str(), entry.c_str());
      ::unlink(link.c_str());
      ::symlink(P("outside/secret").c_str(), link.c_str());
      ::rename(link.c_str(), entry.c_str());
    }
  });
  auto o = Options();
  o.OnError = [](const std::string&, const Error&) { return true; };  // an entry may vanish mid-walk
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // Nothing sets the secret's mode back, so one followed link (0644 to 0600) stays visible and
  // ends the loop early.
  while (std::chrono::steady_clock::now() < until && Mode(P("outside/secret")) == 0644) {
    RemoveGroupOthersPermissionsWithOptions(P("root"), &o);
  }
  // The flag must be set before the join, or the swapper would loop on and the join would not
  // return.
  done = true;
  swapper.join();
  EXPECT_EQ(Mode(P("outside/secret")), 0644u);
}

// The suffixes Workers1 and Workers4 tell the runs apart; GoogleTest requires them to be unique
// and free of punctuation such as dashes.
INSTANTIATE_TEST_SUITE_P(Walks, RemovePermTest, ::testing::Values(1, 4), [](const ::testing::TestParamInfo<int>& info) {
  return "Workers" + std::to_string(info.param);
});

// Passes no options at all, so the null pointer has to stand for the default record.
TEST_F(FilexTest, DefaultOptionsWalkTheTreeToo) {
  fs::create_directories(P("logs/old"));
  Write(P("logs/old/zelk-media.log"), "", 0644);
  ::chmod(P("logs").c_str(), 0755);
  ASSERT_TRUE(RemoveGroupOthersPermissionsWithOptions(P("logs")));
  EXPECT_EQ(Mode(P("logs")), 0700u);
  EXPECT_EQ(Mode(P("logs/old/zelk-media.log")), 0600u);
}

// A root that is itself a link is left alone with success; had it been followed, real/f would be
// 0600.
TEST_F(FilexTest, SymlinkRootIsLeftAlone) {
  fs::create_directories(P("real"));
  Write(P("real/f"), "", 0644);
  fs::create_symlink(P("real"), P("alias"));
  RemovePermOptions o;
  o.Concurrency = 1;
  ASSERT_TRUE(RemoveGroupOthersPermissionsWithOptions(P("alias"), &o));
  EXPECT_EQ(Mode(P("real/f")), 0644u);
}

}  // namespace
}  // namespace zelk::filex
