/*
 * Checks the poster lookup against a library file in a temporary folder, with one stored guid and
 * one unknown.
 */
#include "internal/service/image/image.h"

#include <gtest/gtest.h>

#include "internal/storage/commit.h"
#include "internal/storage/storage.h"
#include "support/tempdir.h"

namespace zelk::image {
namespace {

TEST(PosterFilePathTest, StoredPosterOrEmpty) {
  testsupport::TempDir dir;
  // Declared after dir and so destroyed before it, while the folder holding its file still exists.
  auto library = storage::OpenLibrary({.file = dir / "lib.db"});
  ASSERT_TRUE(library.has_value()) << library.error().Text();
  storage::Item row;
  row.Guid = "i1";
  row.Title = "T";
  row.Posters = "/aa/01/p.jpg";
  ASSERT_TRUE(storage::CreateItem(row));
  EXPECT_EQ(GetPosterFilePath("i1"), "/aa/01/p.jpg");
  EXPECT_EQ(GetPosterFilePath("nope"), "");
}

}  // namespace
}  // namespace zelk::image
