#include "internal/service/scan_9_rescan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/model/itemtype/itemtype.h"
#include "internal/service/scan_1_map.h"
#include "internal/storage/catalogue_fixture.h"

namespace zelk::service {
namespace {

using RescanLibrariesTest = storage::testing::CatalogueTest;

// Each library holding a changed folder is scanned once over all its
// folders, whichever of them changed and however it is written; a refused
// scan does not keep the next library from its own.
TEST_F(RescanLibrariesTest, ScansEachLibraryHoldingAFolderOnceOverAllItsFolders) {
  const std::string a = LibraryPath("a"), b = LibraryPath("b"), other = LibraryPath("other");
  storage::Item films{.Guid = "films", .Type = itemtype::MediaDB, .Path = a + "," + b};
  storage::Item shows{.Guid = "shows", .Type = itemtype::MediaDB, .Path = other};
  storage::Item clips{.Guid = "clips", .Type = itemtype::MediaDB, .Path = LibraryPath("clips")};
  AddItem(films);
  AddItem(shows);
  AddItem(clips);
  MediaMap libraries;
  libraries.Replace(BuildMediaDBMap({{&films, nullptr}, {&shows, nullptr}, {&clips, nullptr}}));

  using Started = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Case {
    std::vector<std::string> folders;
    Started want;
  } cases[] = {
      {{b}, {{"films", {a, b}}}},
      {{a + "/", b + "/sub"}, {{"films", {a, b}}}},
      {{b, LibraryPath("clips")}, {{"clips", {LibraryPath("clips")}}, {"films", {a, b}}}},
      {{LibraryPath("nowhere")}, {}},
  };
  for (const auto& c : cases) {
    Started started;
    RescanLibraries(c.folders, libraries, [&](const std::string& library, std::vector<std::string> folders) {
      started.emplace_back(library, std::move(folders));
      if (library == "clips") return Expected<std::string>(Fail("a scan is already listed"));
      return Expected<std::string>("task-" + library);
    });
    EXPECT_EQ(started, c.want) << c.folders.front();
  }
}

}  // namespace
}  // namespace zelk::service
