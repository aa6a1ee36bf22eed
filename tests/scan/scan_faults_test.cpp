// The metadata service failing for some files (server errors, dropped
// connections, time-outs, answers that are not JSON): those files become
// plain videos, as any file the service cannot identify, never half-built
// titles; a failure that a retry gets past is identified; the rest of the
// scan goes on.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/storage/db/query.h"
#include "internal/storage/storage.h"
#include "scan/scan_env.h"
#include "support/tempdir.h"

namespace zelk::scantest {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

Strings Column(db::Sql sql) {
  Strings out;
  auto lease = storage::LibraryDB().Acquire();
  EXPECT_TRUE(lease.has_value());
  if (!lease) return out;
  auto rows = (*lease)->Query(sql);
  EXPECT_TRUE(rows.has_value());
  if (!rows) return out;
  for (const auto& r : rows->rows) out.push_back(db::AsText(r.front()));
  return out;
}

// A copy of `from` at `to` with `tag` appended: a file of its own.
void CopyWithTail(const std::string& from, const fs::path& to, const std::string& tag) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to);
  std::ofstream(to, std::ios::app | std::ios::binary) << tag;
}

TEST(ScanMetadataFaultsTest, FailedIdentificationsBecomePlainVideosAndTheScanGoesOn) {
  const fs::path root = MakeScanRoot("faults");
  const auto manifest = MakeLibrary(root / "files", {"--folders", "1", "--per-folder", "8"});
  // Two episodes the service identifies, of a show whose details it fails
  // to give: the episode cannot be built.
  const std::string first = manifest["list"][0];
  const fs::path season = fs::path(manifest["library"].get<std::string>()) / "Harbour Lights" / "Season 1";
  CopyWithTail(first, season / "Harbour.Lights.S01E01.mkv", "episode 1");
  CopyWithTail(first, season / "Harbour.Lights.S01E02.mkv", "episode 2");
  // Identification of one file each; a fault that outlasts the client's two
  // attempts fails the identification.
  const nlohmann::json faults = {
      {"metadata:/search/item:Bench.Film.00001.mkv", {{"status", 500}, {"times", 2}}},
      {"metadata:/search/item:Bench.Film.00002.mkv", {{"drop", true}, {"times", 2}}},
      {"metadata:/search/item:Bench.Film.00003.mkv", {{"delay_s", 2.5}, {"times", 2}}},
      {"metadata:/search/item:Bench.Film.00004.mkv", {{"body_raw", "<html>busy</html>"}, {"times", 2}}},
      {"metadata:/search/item:Bench.Film.00005.mkv", {{"code", 429}, {"times", 1}}},  // retried: identified
      {"metadata:/detail/tv", {{"status", 500}}},
  };
  {
    ScanEnv env(root / "scan", {.generatedFilms = 8, .faults = faults, .metadataTimeout = std::chrono::seconds(1)});
    const Library lib{.guid = "lib-faults", .title = "Faults", .folder = manifest["library"]};
    env.AddLibrary(lib);
    auto pushed = env.Scan(lib);
    ASSERT_TRUE(env.WaitQuiet(std::chrono::minutes(2)));
    EXPECT_EQ(pushed.completed->load(), pushed.sent);

    EXPECT_EQ(Column("SELECT i.type || ' ' || i.title FROM item_media m JOIN item i ON i.guid = m.item_guid "
                     "ORDER BY m.path"),
              (Strings{"Video Harbour.Lights.S01E01.mkv", "Video Harbour.Lights.S01E02.mkv",
                       "Video Bench.Film.00001.mkv", "Video Bench.Film.00002.mkv", "Video Bench.Film.00003.mkv",
                       "Video Bench.Film.00004.mkv", "Movie Bench Film 00005", "Movie Bench Film 00006",
                       "Movie Bench Film 00007", "Movie Bench Film 00008"}));
    // Nothing half-built: every title has its file and its library link, and
    // no title exists without them.
    EXPECT_EQ(Column("SELECT COUNT(*) FROM item i WHERE i.type IN ('Movie', 'Video', 'Episode') "
                     "AND NOT EXISTS (SELECT 1 FROM item_media m WHERE m.item_guid = i.guid)"),
              Strings{"0"});
    EXPECT_EQ(Column("SELECT COUNT(*) FROM item WHERE type IN ('TV', 'Season', 'Episode')"), Strings{"0"});
    EXPECT_EQ(Column("SELECT COUNT(*) FROM item i WHERE i.type IN ('Movie', 'Video') AND NOT EXISTS "
                     "(SELECT 1 FROM item_ancestor a WHERE a.item_guid = i.guid AND a.ancestor_guid = 'lib-faults')"),
              Strings{"0"});
    // Every file was still probed.
    EXPECT_EQ(Column("SELECT COUNT(*) FROM media_stream WHERE ext1 = -1"), Strings{"0"});
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace zelk::scantest
