/*
 * Pins down how a changed file is matched to the catalogued row whose content it now holds. The
 * pairing decision runs on a table of made-up rows, with a map standing in for the disk through
 * the HeldHash callback, so no file is touched. StillHolds gets the same treatment with fixed
 * answers. Only the last test writes a real file, to check when HeldOnDisk trusts the stored hash
 * and when it reads the content.
 */
#include "internal/service/checker/moved_content.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "internal/util/filehash.h"
#include "support/tempdir.h"

namespace zelk::checker {
namespace {

// Guids are derived from the path, so a test can work out the expected guid from the path alone.
// Size and time are not set here; a test that needs them to match a real file must fill them in.
storage::ItemMedia Row(const std::string& path, const std::string& hash, std::int64_t type = 1) {
  return {.Guid = "m" + path, .ItemGuid = "i" + path, .Path = path, .Type = type, .FileHash = hash};
}

// The file at /l/a.mkv held "old" and now holds "new"; the library's rows of
// "new" and what their files hold now decide where it came from.
TEST(PairMovedTest, ARowOfTheNewContentWhoseFileLostItMovedHere) {
  // The old hash must not be empty: a Swap is reported only when the other path now holds this
  // very hash.
  const auto own = Row("/l/a.mkv", "old");
  const struct {
    const char* what;
    std::vector<storage::ItemMedia> holders;
    // An empty string means the file is gone, nullopt that it cannot be read; the first allows a
    // Move, the second rules out a pairing.
    std::map<std::string, std::optional<std::string>> onDisk;  // path -> what its file holds now
    Pairing::Kind kind;
    std::string from;
  } cases[] = {
      {"the two traded names", {Row("/l/b.mkv", "new")}, {{"/l/b.mkv", "old"}}, Pairing::Kind::Swap, "/l/b.mkv"},
      {"the other file is gone", {Row("/l/b.mkv", "new")}, {{"/l/b.mkv", ""}}, Pairing::Kind::Move, "/l/b.mkv"},
      {"the other file holds a third content",
       {Row("/l/b.mkv", "new")},
       {{"/l/b.mkv", "third"}},
       Pairing::Kind::Move,
       "/l/b.mkv"},
      {"a copy: the other file still holds it",
       {Row("/l/b.mkv", "new")},
       {{"/l/b.mkv", "new"}},
       Pairing::Kind::None,
       ""},
      {"the other file cannot be read",
       {Row("/l/b.mkv", "new")},
       {{"/l/b.mkv", std::nullopt}},
       Pairing::Kind::None,
       ""},
      {"a disc folder is never paired", {Row("/l/b", "new", 2)}, {{"/l/b", "old"}}, Pairing::Kind::None, ""},
      {"nothing holds it", {}, {}, Pairing::Kind::None, ""},
      {"a copy stays, the moved one is found",
       {Row("/l/b.mkv", "new"), Row("/l/c.mkv", "new")},
       {{"/l/b.mkv", "new"}, {"/l/c.mkv", "old"}},
       Pairing::Kind::Swap,
       "/l/c.mkv"},
      {"its own row is not another path", {Row("/l/a.mkv", "new")}, {{"/l/a.mkv", "old"}}, Pairing::Kind::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int looks = 0;
    const HeldHash held = [&](const storage::ItemMedia& row) -> std::optional<std::string> {
      ++looks;
      const auto at = c.onDisk.find(row.Path);
      // A path left out of the map counts as unchanged.
      return at == c.onDisk.end() ? std::optional<std::string>(row.FileHash) : at->second;
    };
    const Pairing pair = PairMoved(own, "new", c.holders, held);
    EXPECT_EQ(pair.kind, c.kind);
    EXPECT_EQ(pair.from, c.from);
    EXPECT_EQ(pair.fromGuid, c.from.empty() ? "" : "m" + c.from);
    // One look per holder at most, since on the real disk a look can mean hashing a file.
    EXPECT_LE(looks, static_cast<int>(c.holders.size()));
  }
}

TEST(PairMovedTest, AFileThatCannotBeToldStillHoldsItsContent) {
  const auto row = Row("/l/b.mkv", "h");
  EXPECT_TRUE(StillHolds(row, [](const storage::ItemMedia&) { return std::optional<std::string>("h"); }));
  EXPECT_TRUE(StillHolds(row, [](const storage::ItemMedia&) { return std::optional<std::string>(); }));
  EXPECT_FALSE(StillHolds(row, [](const storage::ItemMedia&) { return std::optional<std::string>(""); }));
  EXPECT_FALSE(StillHolds(row, [](const storage::ItemMedia&) { return std::optional<std::string>("other"); }));
}

// On the disk: a file whose size and time are as stored is taken at its
// row's word, unread (what every unchanged file of a rescan costs); a
// changed one is hashed again; a gone one holds nothing.
TEST(PairMovedTest, WhatAFileHoldsIsReadOnlyWhenItsSizeOrTimeChanged) {
  testsupport::TempDir dir;
  const std::string path = dir / "a.mkv";
  testsupport::WriteFile(path, std::string(3 * util::kHashBlockSize, 'a'));
  const auto hash = util::GetBlockHash(path);
  ASSERT_TRUE(hash.has_value());
  // Takes size and time from the file but the hash from the caller, so a row can match on disk
  // while carrying a false hash.
  const auto stored = [&](const std::string& rowHash) {
    auto row = Row(path, rowHash);
    row.Size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    // HeldOnDisk compares whole milliseconds of system time, so the file clock's value is
    // converted the same way.
    row.ModTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::file_clock::to_sys(std::filesystem::last_write_time(path)).time_since_epoch())
                      .count();
    return row;
  };
  // No real hash reads "as stored", so getting it back shows the content was not read.
  EXPECT_EQ(HeldOnDisk(stored("as stored")), "as stored");
  auto changed = stored("as stored");
  // One second off with the size still equal: the time alone must force a new hash.
  changed.ModTime -= 1000;
  EXPECT_EQ(HeldOnDisk(changed), *hash);
  EXPECT_FALSE(StillHolds(changed, HeldOnDisk));
  EXPECT_TRUE(StillHolds(Row(path, *hash), HeldOnDisk));
  EXPECT_EQ(HeldOnDisk(Row(dir / "gone.mkv", *hash)), "");
}

}  // namespace
}  // namespace zelk::checker
