/*
 * Checks path matching against the built-in lists and the metadata folders, on lists local to each
 * test so that the process's own list stays untouched.
 */
#include "internal/pkg/dirblacklist/dirblacklist.h"

#include <gtest/gtest.h>

namespace zelk::dirblacklist {
namespace {

TEST(DirBlackList, BuiltInAndMetadataFolders) {
  BlackList list(DefaultPrefixes(), DefaultSubstrings());
  // The trailing "/" is deliberate: the next test passes directories without one, so both ways of
  // joining the folder names are covered.
  list.SetMetaDir("/vol1/zelk/meta/");
  struct Case {
    const char* path;
    bool black;
  } cases[] = {
      {"/vol01", true},  // the entry's trailing "/" is ignored
      {"/vol01/x", true},
      {"/vol010/x", false},  // a longer name is not below it
      {"/vol3/thumb/y", true},
      {"/vol3/thumbs", false},
      {"/var", true},
      {"/var/tmp/lib", true},
      {"/various/film.mkv", false},
      {"/data/#recycle/z", true},
      {"/x/docker/volumes/y", true},
      {"/x/docker/overlay2", true},
      {"/vol1/.@__thumb/a.jpg", true},
      {"/vol1/zelk/meta/index", true},
      {"/vol1/zelk/meta/cache/a/b", true},
      {"/vol1/zelk/meta/indexes", false},
      {"/vol1/zelk/meta/other", false},
      {"/vol1/film", false},
      {"/tmp/library/a.mkv", false},
  };
  // The path is printed on a failure because the cases share this one check.
  for (const auto& c : cases) EXPECT_EQ(list.IsDirBlackList(c.path), c.black) << c.path;
}

TEST(DirBlackList, MetadataFoldersFollowTheMetaDir) {
  // With both fixed lists empty, a match can come only from the metadata folders.
  BlackList list({}, {});
  EXPECT_FALSE(list.IsDirBlackList("/m1/img/a"));
  list.SetMetaDir("/m1");
  EXPECT_TRUE(list.IsDirBlackList("/m1/img/a"));
  EXPECT_TRUE(list.IsDirBlackList("/m1/download"));
  EXPECT_TRUE(list.IsDirBlackList("/m1/subtitle/x.srt"));
  // A second call must replace the folders of "/m1", not add to them.
  list.SetMetaDir("/m2");
  EXPECT_FALSE(list.IsDirBlackList("/m1/img/a"));
  EXPECT_TRUE(list.IsDirBlackList("/m2/img/a"));
  list.SetMetaDir("");  // unknown metadata directory: nothing, never "/img"
  EXPECT_FALSE(list.IsDirBlackList("/img/a"));
  EXPECT_FALSE(list.IsDirBlackList("/m2/img/a"));
}

}  // namespace
}  // namespace zelk::dirblacklist
