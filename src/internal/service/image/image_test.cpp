#include "internal/service/image/image.h"

#include <gtest/gtest.h>

#include "internal/storage/commit.h"
#include "internal/storage/storage.h"
#include "support/tempdir.h"

namespace zelk::image {
namespace {

TEST(PosterFilePathTest, StoredPosterOrEmpty) {
  testsupport::TempDir dir;
  ASSERT_TRUE(storage::InitFile(dir / "lib.db"));
  storage::Item row;
  row.Guid = "i1";
  row.Title = "T";
  row.Posters = "/aa/01/p.jpg";
  ASSERT_TRUE(storage::CreateItem(row));
  EXPECT_EQ(GetPosterFilePath("i1"), "/aa/01/p.jpg");
  EXPECT_EQ(GetPosterFilePath("nope"), "");
  storage::Close();
}

}  // namespace
}  // namespace zelk::image
