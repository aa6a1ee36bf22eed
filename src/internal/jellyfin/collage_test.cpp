// The library collage on synthetic posters: where each tile lands, how a
// poster is cut or stretched to a tile, and the darker reflection under it.
#include "internal/jellyfin/collage.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "internal/pkg/zelkimage/vipscodec/bmp.h"
#include "support/tempdir.h"

namespace zelk::jellyfin {
namespace {

using Rgb = std::array<int, 3>;

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kRed{220, 30, 30};
constexpr Rgb kGreen{30, 200, 40};
constexpr Rgb kBlue{70, 110, 240};
constexpr Rgb kYellow{230, 220, 40};
constexpr Rgb kWhite{240, 240, 240};

// Pixels of a decoded image, top row first, RGB.
struct Picture {
  int width = 0;
  int height = 0;
  std::string pixels;
  Rgb At(int x, int y) const {
    const auto* p = reinterpret_cast<const unsigned char*>(pixels.data()) + (std::size_t(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
  double Luma(int x0, int y0, int x1, int y1) const {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const Rgb c = At(x, y);
        sum += 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
      }
    return sum / ((x1 - x0) * (y1 - y0));
  }
};

// JPEG colours drift a little; a colour is recognised within this distance.
bool Near(const Rgb& got, const Rgb& want) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > 40) return false;
  return true;
}

class CollageTest : public ::testing::Test {
 protected:
  // A poster of columns of solid colours, written as a BMP file.
  std::string Poster(const std::string& name, int height, const std::vector<std::pair<int, Rgb>>& columns) {
    int width = 0;
    for (const auto& [w, _] : columns) width += w;
    std::string pixels;
    for (int y = 0; y < height; ++y)
      for (const auto& [w, c] : columns)
        for (int x = 0; x < w; ++x)
          for (int v : c) pixels.push_back(static_cast<char>(v));
    const std::string path = Stored(name + ".bmp");
    std::ofstream(path, std::ios::binary) << vipscodec::EncodeBmp(pixels, width, height, 3);
    return path;
  }
  // The collage as a client gets it: JPEG, decoded again.
  static Picture Decoded(const std::vector<std::string>& paths) {
    auto collage = HorizontalConcatImages(paths);
    EXPECT_TRUE(collage.has_value()) << (collage ? "" : collage.error().Text());
    if (!collage) return {};
    std::string jpeg;
    EXPECT_TRUE(EncodeCollage(*collage, jpeg).has_value());
    EXPECT_EQ(jpeg.substr(0, 3), std::string("\xFF\xD8\xFF"));
    return DecodedJpeg(jpeg);
  }

 public:
  static Picture DecodedJpeg(const std::string& jpeg) {
    auto img = zelkimage::LoadImageFromBuffer(jpeg);
    if (!img) return {};
    std::string bmp;
    if (!zelkimage::ImageEncode(".bmp", -1, bmp, *img)) return {};
    auto px = vipscodec::DecodeBmp(bmp);
    if (!px || px->bands != 3) return {};
    return {px->width, px->height, std::move(px->pixels)};
  }

 protected:
  // Posters are read from the image store only.
  std::string Stored(const std::string& name) const {
    std::filesystem::create_directories(dir_.Path() / "img");
    return (dir_.Path() / "img" / name).string();
  }

  testsupport::TempDir dir_;
  zelkimage::ImageStore images_{{.sources = {.MetaDir = [this] { return dir_.Path().string(); }}}};
  zelkimage::ImageStoreBinding imagesBinding_{zelkimage::BindImageStore(images_)};
};

TEST_F(CollageTest, TilesAreCentredAndAtMostFour) {
  const std::array<Rgb, 6> colours{kRed, kGreen, kBlue, kYellow, kWhite, kWhite};
  struct Case {
    int posters;
    std::vector<int> blackColumns;  // sampled at mid tile height
  };
  const Case cases[] = {
      {1, {20, 230, 410, 620}}, {2, {20, 150, 490, 620}}, {3, {20, 70, 570, 620}}, {4, {}}, {6, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.posters);
    std::vector<std::string> paths;
    for (int i = 0; i < tc.posters; ++i)
      paths.push_back(Poster("p" + std::to_string(i), 300, {{200, colours[static_cast<std::size_t>(i)]}}));
    const Picture pic = Decoded(paths);
    ASSERT_EQ(pic.width, kCollageWidth);
    ASSERT_EQ(pic.height, kCollageHeight);
    const int shown = std::min(tc.posters, 4);
    const int x0 = (kCollageWidth - kCollageTileWidth * shown) / 2;
    for (int i = 0; i < shown; ++i) {
      const int mid = x0 + kCollageTileWidth * i + kCollageTileWidth / 2;
      EXPECT_TRUE(Near(pic.At(mid, 135), colours[static_cast<std::size_t>(i)])) << "tile " << i;
      // The reflection is the tile's colour, darker.
      EXPECT_LT(pic.Luma(mid - 20, 300, mid + 20, 340), pic.Luma(mid - 20, 100, mid + 20, 170)) << "tile " << i;
      EXPECT_GT(pic.Luma(mid - 20, 300, mid + 20, 340), 5) << "tile " << i;
    }
    for (int x : tc.blackColumns) {
      EXPECT_TRUE(Near(pic.At(x, 135), kBlack)) << "x " << x;
      EXPECT_TRUE(Near(pic.At(x, 320), kBlack)) << "x " << x;
    }
  }
}

TEST_F(CollageTest, WidePostersAreCutToTheMiddleNarrowOnesStretched) {
  // 400 x 270: only columns 120 to 280 are shown.
  const Picture wide = Decoded({Poster("wide", 270, {{120, kBlue}, {160, kGreen}, {120, kRed}})});
  for (int x : {243, 320, 396}) EXPECT_TRUE(Near(wide.At(x, 135), kGreen)) << x;
  // 100 x 270: stretched to the full tile, its halves 80 columns each.
  const Picture narrow = Decoded({Poster("narrow", 270, {{50, kRed}, {50, kBlue}})});
  for (int x : {244, 300}) EXPECT_TRUE(Near(narrow.At(x, 135), kRed)) << x;
  for (int x : {340, 396}) EXPECT_TRUE(Near(narrow.At(x, 135), kBlue)) << x;
  EXPECT_TRUE(Near(narrow.At(230, 135), kBlack));
  EXPECT_TRUE(Near(narrow.At(410, 135), kBlack));
}

TEST_F(CollageTest, PostersThatCannotBeDecodedAreLeftOut) {
  auto none = HorizontalConcatImages({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no images to concatenate");
  const std::string bad = Stored("bad.jpg");
  std::ofstream(bad) << "not a picture";
  const std::string missing = Stored("missing.jpg");
  // A sound header over pixels that stop short: only drawing finds it out.
  const std::string whole = Poster("whole", 300, {{200, kBlue}});
  const std::string cut = Stored("cut.bmp");
  std::ofstream(cut, std::ios::binary) << testsupport::ReadFile(whole).substr(0, 200);
  const std::string red = Poster("red", 300, {{200, kRed}});
  const std::string green = Poster("green", 300, {{200, kGreen}});

  // Two posters survive: two tiles, centred, in their order.
  const Picture pic = Decoded({bad, red, missing, cut, green});
  ASSERT_EQ(pic.width, kCollageWidth);
  EXPECT_TRUE(Near(pic.At(240, 135), kRed));
  EXPECT_TRUE(Near(pic.At(400, 135), kGreen));
  for (int x : {20, 150, 490, 620}) EXPECT_TRUE(Near(pic.At(x, 135), kBlack)) << "x " << x;
  // Nothing usable: the first poster's error.
  EXPECT_FALSE(HorizontalConcatImages({bad, missing, cut}).has_value());
}

}  // namespace
}  // namespace zelk::jellyfin
