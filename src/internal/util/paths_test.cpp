/*
 * Checks the path functions with tables of inputs and expected answers, each run in a loop that
 * prints the failing input. The functions tested work on text alone or on hashes of it, so the
 * paths are invented and need not exist. The last two tests also cover the hashed store paths of
 * storepath.h, which have to refuse the same escaping names as JoinInside.
 */
#include "internal/util/paths.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/util/storepath.h"

namespace zelk::util {
namespace {

TEST(PathsTest, VideoExtensionListKeepsItsDuplicate) {
  EXPECT_EQ(VideoExtensions().size(), 27u);
  // string_view compares by text, so the set merges the two ".wmv" entries.
  std::set<std::string_view> distinct(VideoExtensions().begin(), VideoExtensions().end());
  EXPECT_EQ(distinct.size(), 26u);
  EXPECT_EQ(std::count(VideoExtensions().begin(), VideoExtensions().end(), ".wmv"), 2);
}

TEST(PathsTest, RecognisesVideoAndImageFiles) {
  struct Case {
    const char* path;
    bool video;
    bool image;
  };
  // Each path goes through both tests, so an extension that slipped into the wrong table would
  // show. Only the text after the last dot counts: "b.mkv.part" has ".part", and the trailing
  // space in "b.mp4 " belongs to the extension.
  const Case cases[] = {
      {"/a/MOVIE.MKV", true, false},
      {"/a/movie", false, false},
      {"/a.mkv/file", false, false},  // the dot of a folder is no extension
      {"/a/b.WmV", true, false},
      {"/a/b.wm", true, false},
      {"/a/b.dvr-ms", true, false},
      {"/a/BDMV/STREAM/00001.m2ts", true, false},
      {"/a/index.bdmv", true, false},
      {"/a/b.ts", true, false},
      {"/a/b.mkv.part", false, false},
      {"/a/b.mp4 ", false, false},
      {"/a/.mkv", true, false},  // a hidden file named only by its extension
      {"", false, false},
      {"/a/p.JPG", false, true},
      {"/a/p.jpeg", false, true},
      {"/a/p.WebP", false, true},
      {"/a/p.gif", false, false},
      {"poster.png", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsVideoFile(c.path), c.video) << c.path;
    EXPECT_EQ(IsImageFile(c.path), c.image) << c.path;
  }
}

TEST(PathsTest, NameWithoutExtension) {
  // In ".hidden" the only dot comes first, so the whole name is extension and nothing remains.
  // "/a/b/" shows that the trailing slash goes before the name is cut.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b.c.mkv", "b.c"}, {"/a/.hidden", ""}, {"/a/b", "b"}, {"b.mkv", "b"}, {"/a/b/", "b"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(GetFileNameWithoutExt(path), want) << path;
}

TEST(PathsTest, SimilarSubtitleNames) {
  struct Case {
    const char* a;
    const char* b;
    bool similar;
  };
  // The rows reach different patterns: "EP 03" needs the one with an optional space, and "1x02"
  // matches only the last, leaving "SHOW..SRT" on both sides. "Episode 3" against "episode 12"
  // mixes one and two digits. The "en" and "zh" names match no pattern and stay different.
  const Case cases[] = {
      {"Show.S01E01.srt", "show.s01e02.srt", true},
      {"a.en.srt", "a.zh.srt", false},
      {"same.srt", "same.srt", true},
      {"", "", false},
      {"x.srt", "", false},
      {"Show.EP 03.ass", "Show.ep04.ass", true},
      {"Show.Episode 3.ass", "show.episode 12.ass", true},
      {"Show.1x02.srt", "Show.1x03.srt", true},
      {"Show.S01E01.srt", "Other.S01E02.srt", false},
      {"émission.e01.srt", "ÉMISSION.E02.srt", true},  // upper-casing is not ASCII-only
  };
  for (const auto& c : cases) EXPECT_EQ(IsSimilarSubtitleFilename(c.a, c.b), c.similar) << c.a << " / " << c.b;
}

TEST(PathsTest, CleanPath) {
  // In "a/../../b" the first ".." removes "a" and the second has nothing left to remove, so it is
  // kept because the path is relative. In "/../x" it is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},     {"a/../../b", "../b"},
      {"./", "."},         {"/a/b/..", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathsTest, AncestryComparesCleanedWholeElements) {
  struct Case {
    const char* path;
    const char* parent;
    bool inside;
  };
  // "/vol1/lib/../../etc/passwd" begins with the parent's text but cleans to "/etc/passwd".
  // "relative/x" is outside "/" because the root holds only paths that start with "/".
  const Case cases[] = {
      {"/a/bc", "/a/b", false},
      {"/a/b/c", "/a/b/", true},
      {"/x", "/", true},
      {"/a/b", "/a/b", true},
      {"/a/b/", "/a/b", true},
      {"/vol1/lib/../../etc/passwd", "/vol1/lib", false},
      {"/vol1/lib/./x/../y", "/vol1/lib", true},
      {"/vol1/lib/..", "/vol1/lib", false},
      {"/vol1//lib/x", "/vol1/lib", true},
      {"/a/b", "/a/b/c", false},
      {"relative/x", "/", false},
      {"", "/", false},
      {"/a", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSubdirectoryOf(c.path, c.parent), c.inside) << c.path << " in " << c.parent;
    // The same row with the arguments swapped, so exchanging them in either function would fail.
    EXPECT_EQ(IsParent(c.parent, c.path), c.inside) << c.path << " in " << c.parent;
  }
}

TEST(PathsTest, HiddenNamesCountOnlyBelowTheFolder) {
  struct Case {
    const char* folder;
    const char* path;
    bool hidden;
  } cases[] = {
      {"/vol1/Films", "/vol1/Films/a.mkv", false},
      {"/vol1/Films", "/vol1/Films/._a.mkv", true},
      {"/vol1/Films", "/vol1/Films/.a.mkv", true},
      {"/vol1/Films/", "/vol1/Films/x/.hide/a.mkv", true},
      {"/vol1/Films", "/vol1/Films/.hide", true},
      {"/vol1/.media/Films", "/vol1/.media/Films/a.mkv", false},  // the library's own path may hold a dot
      {"/vol1/.media/Films", "/vol1/.media/Films", false},
      {"/vol1/Films", "/vol1/Films/a.b/c..mkv", false},
      {"/vol1/Films", "/vol1/Other/.a.mkv", false},  // not below the folder
      {"/", "/.a/b.mkv", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHiddenBelow(c.folder, c.path), c.hidden) << c.path << " in " << c.folder;
}

TEST(PathsTest, DirAndName) {
  EXPECT_EQ(GetFileDirAndName("/a/b.mkv"), (std::pair<std::string, std::string>{"/a", "b.mkv"}));
  EXPECT_EQ(GetFileDirAndName("b.mkv"), (std::pair<std::string, std::string>{".", "b.mkv"}));
  EXPECT_EQ(GetFileDirAndName("/b.mkv"), (std::pair<std::string, std::string>{"/", "b.mkv"}));
  // The trailing slash leaves an empty name here, whereas Base would answer "b".
  EXPECT_EQ(GetFileDirAndName("/a//b/"), (std::pair<std::string, std::string>{"/a/b", ""}));
}

TEST(PathsTest, TopLevelPaths) {
  using V = std::vector<std::string>;
  // "/a/x" goes because its prefix "/a" equals the cleaned form of "/a/". "/ab" stays, since no
  // "/" follows "/a" in it.
  const std::pair<V, V> cases[] = {
      {{"/b/c", "/a", "/a/x", "/b"}, {"/a", "/b"}},
      {{"/", "/a"}, {"/", "/a"}},
      {{}, {}},
      {{"/a", "/a"}, {"/a", "/a"}},
      {{"/a/", "/a b", "/a/x"}, {"/a b", "/a/"}},  // "/a b" sorts between them
      {{"/a/b/c", "/a/b"}, {"/a/b"}},
      {{"/ab", "/a"}, {"/a", "/ab"}},
  };
  for (const auto& [in, want] : cases) {
    V copy = in;
    EXPECT_EQ(FilterTopLevelPaths(in), want);
    EXPECT_EQ(in, copy);
  }
}

TEST(PathsTest, HashedStorePaths) {
  EXPECT_EQ(HashString("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The first level is the start of the SHA-256 digest above. A leading "/" in the name changes
  // the folders but not the file name at the end.
  EXPECT_EQ(GetHashFilePathTheSame("abc"), "/ba/06/abc");
  EXPECT_EQ(GetHashFilePathTheSame("/abc"), "/aa/06/abc");
  EXPECT_EQ(GetHashFilePathTheSame("/abc.jpg"), "/b6/15/abc.jpg");
  // Every second level lies in 01..20.
  for (int i = 0; i < 200; ++i) {
    // In "/ba/06/abc" the second level occupies indexes 4 and 5.
    std::string p = GetHashFilePathTheSame("n" + std::to_string(i));
    int level = std::stoi(p.substr(4, 2));
    EXPECT_GE(level, 1);
    EXPECT_LE(level, 20);
  }
}

// Names from outside that would leave their folder, or name no file in it.
TEST(PathsTest, HostileNamesNeverLeaveTheirFolder) {
  // Joined to "/store", these either climb out, as "/../x" does by becoming "/x", or come back to
  // "/store" itself, as "x/.." does. The NUL name needs its explicit length, because the literal
  // alone would end at "a", an acceptable name.
  const std::string hostile[] = {
      "",
      ".",
      "/",
      "..",
      "../x",
      "/../x",
      "/../../../etc/passwd",
      "a/../../x",
      "a/b/../../..",
      "./..",
      std::string("a\0b", 3),
      "x/..",
  };
  for (const std::string& name : hostile) {
    EXPECT_EQ(GetHashFilePathTheSame(name), "") << name;
    EXPECT_EQ(JoinInside("/store", name), "") << name;
  }
  // Names that look odd but stay inside are placed inside, cleaned.
  const std::pair<const char*, const char*> inside[] = {
      {"..x", "/store/..x"},
      {"a/../b", "/store/b"},
      {"..\\..\\x", "/store/..\\..\\x"},
      {"/a//b/", "/store/a/b"},
  };
  // "..x" is an ordinary name, since only an element that is exactly ".." climbs, and a backslash
  // is no separator here.
  for (const auto& [name, want] : inside) EXPECT_EQ(JoinInside("/store/", name), want) << name;
  std::string p = GetHashFilePathTheSame("a/../b.jpg");
  EXPECT_TRUE(p.ends_with("/b.jpg")) << p;
  // The equal length shows that no trace of "a/.." is left between the two levels and the name.
  EXPECT_EQ(p.size(), std::string("/xx/nn/b.jpg").size()) << p;
}

}  // namespace
}  // namespace zelk::util
