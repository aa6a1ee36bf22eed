/*
 * Exercises the codecs, operations, permits, path joining and store files with small pictures
 * painted in memory. Picture builds a BMP, Load decodes it, Encode writes it in the format under
 * test, and Pixel reads colours back through the BMP codec, so lossy formats are judged by colour
 * ranges and sizes. Operations stay lazy until encoded, which is why many checks encode the result
 * again. The free store functions depend on a process-wide binding, so the tests that use them
 * check the unbound answers before they bind a store of their own.
 */
#include "internal/pkg/zelkimage/zelkimage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "infra/clock/clock.h"
#include "infra/keylock/keylock.h"
#include "internal/pkg/zelkimage/vipscodec/bmp.h"
#include "internal/util/paths.h"
#include "support/tempdir.h"

namespace zelk::zelkimage {
namespace {

namespace fs = std::filesystem;
using vipscodec::DecodeBmp;
using vipscodec::EncodeBmp;

// A test picture: left half red, right half blue, a green band at the top.
std::string Picture(int width, int height) {
  std::string rgb(std::size_t(width) * height * 3, '\0');
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      char* p = rgb.data() + (std::size_t(y) * width + x) * 3;
      // The band is tested first, so it covers both halves. At 300 x 200 it fills rows 0 to 19 and
      // red takes columns 0 to 149; a height under 10 gives no band, as height / 10 is then 0.
      if (y < height / 10) {
        p[1] = static_cast<char>(200);
      } else if (x < width / 2) {
        p[0] = static_cast<char>(220);
      } else {
        p[2] = static_cast<char>(220);
      }
    }
  }
  return EncodeBmp(rgb, width, height, 3);
}

Image Load(std::string_view bytes) {
  auto img = LoadImageFromBuffer(bytes);
  // The error text is built only when the check fails. The test then goes on with an empty image
  // instead of reading a value that is not there.
  EXPECT_TRUE(img) << img.error().Text();
  return img ? *img : Image();
}

std::string Encode(std::string_view ext, const Image& img, int quality = -1) {
  std::string out;
  auto s = ImageEncode(ext, quality, out, img);
  EXPECT_TRUE(s) << ext << ": " << s.error().Text();
  return out;
}

// The RGBA pixel at (x, y), read back through the BMP codec.
std::array<int, 4> Pixel(const Image& img, int x, int y) {
  // The whole image is computed and encoded on each call. BMP keeps the colours exact, which lets
  // the operation tests compare for equality.
  auto bmp = DecodeBmp(Encode(".bmp", img));
  EXPECT_TRUE(bmp);
  if (!bmp) return {};
  // (x, y) must lie inside the image. Three bands at width 400 put (50, 150) at byte (150 * 400 +
  // 50) * 3 = 180150.
  const auto* p = reinterpret_cast<const unsigned char*>(bmp->pixels.data()) +
                  (std::size_t(y) * bmp->width + x) * std::size_t(bmp->bands);
  // Without an alpha band the pixel counts as opaque, so callers can compare four values either
  // way.
  return {p[0], p[1], p[2], bmp->bands == 4 ? p[3] : 255};
}

void Write(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Format {
  const char* ext;
  std::string_view magic;
  std::size_t magicAt;
};
// A WebP file opens with "RIFF" and a four-byte length, so its signature is looked for at byte 8.
// The space after "VP8" pins the plain lossy form, as lossless files have "VP8L" there and the
// extended layout "VP8X".
const Format kFormats[] = {{".jpg", "\xFF\xD8\xFF", 0},
                           {".png", "\x89PNG", 0},
                           {".webp", "WEBPVP8 ", 8},
                           {".gif", "GIF8", 0},
                           {".bmp", "BM", 0}};

TEST(ImageCodecTest, EncodesByExtensionAndDecodesByContent) {
  testsupport::TempDir dir;
  const Image src = Load(Picture(300, 200));
  for (const auto& f : kFormats) {
    const std::string bytes = Encode(f.ext, src);
    // substr throws when it starts past the end, so a file too short for its signature has to stop
    // the test here.
    ASSERT_GT(bytes.size(), f.magicAt + f.magic.size()) << f.ext;
    EXPECT_EQ(bytes.substr(f.magicAt, f.magic.size()), f.magic) << f.ext;
    // Saved under a misleading name: the content decides.
    const std::string path = dir / (std::string("pic") + f.ext + ".jpg");
    Write(path, bytes);
    auto size = DecodeConfig(path);
    ASSERT_TRUE(size) << f.ext << ": " << size.error().Text();
    EXPECT_EQ(size->Width, 300) << f.ext;
    EXPECT_EQ(size->Height, 200) << f.ext;
    auto back = LoadImage(path);
    ASSERT_TRUE(back) << f.ext;
    // Column 40 is left of 150 and row 150 is below the 20-row band. The limits are wide around
    // the painted 220, 0, 0 because JPEG and WebP are lossy and GIF has a palette.
    auto px = Pixel(*back, 40, 150);  // red half
    EXPECT_GT(px[0], 150) << f.ext;
    EXPECT_LT(px[2], 90) << f.ext;
  }
  // The extension is compared exactly: upper case is not PNG.
  EXPECT_EQ(Encode(".PNG", src).substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(Encode("", src).substr(0, 3), "\xFF\xD8\xFF");
  // Quality reaches the encoders: a lower quality gives fewer bytes.
  EXPECT_LT(Encode(".webp", src, 10).size(), Encode(".webp", src, 95).size());
  EXPECT_LT(Encode(".jpg", src, 10).size(), Encode(".jpg", src, 95).size());
  EXPECT_EQ(Encode(".jpg", src, 500), Encode(".jpg", src, 100)) << "quality clamped to 100";
}

TEST(ImageCodecTest, RefusesOtherFormats) {
  // The PPM is complete, its 12 bytes being 2 * 2 * 3, so it must be refused for its format and
  // not for missing pixels.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"svg", R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>)"},
      {"ppm", "P6\n2 2\n255\n" + std::string(12, 'x')},
      {"csv", "1,2,3\n4,5,6\n"},
      {"empty", ""},
      {"text", "hello"},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    EXPECT_FALSE(LoadImageFromBuffer(c.bytes)) << c.name;
    EXPECT_FALSE(DecodeConfigFromBuffer(c.bytes)) << c.name;
    EXPECT_FALSE(LoadThumbnailFromBuffer(c.bytes, 10, 10)) << c.name;
    // Files are sniffed apart from buffers; a poster's name proves nothing.
    const std::string path = dir / (std::string(c.name) + ".jpg");
    Write(path, c.bytes);
    EXPECT_FALSE(LoadImage(path)) << c.name;
    EXPECT_FALSE(DecodeConfig(path)) << c.name;
    EXPECT_FALSE(LoadThumbnail(path, 10, 10)) << c.name;
  }
  EXPECT_FALSE(LoadImage("/no/such/file.jpg"));
}

// 1920x1080 in JPEG, PNG and WebP shrunk to 400 wide on load, then resized
// exactly; the halves keep their colours and the result encodes.
TEST(ImageCodecTest, ResizesJpegPngAndWebp) {
  testsupport::TempDir dir;
  const Image big = Load(Picture(1920, 1080));
  for (const char* ext : {".jpg", ".png", ".webp"}) {
    const std::string path = dir / (std::string("big") + ext);
    Write(path, Encode(ext, big, 90));
    // Height 0 leaves that side free: 1080 * 400 / 1920 = 225.
    auto thumb = LoadThumbnail(path, 400, 0);
    ASSERT_TRUE(thumb) << ext << ": " << thumb.error().Text();
    EXPECT_EQ(thumb->Width(), 400) << ext;
    EXPECT_EQ(thumb->Height(), 225) << ext;
    // The band shrinks to about 22 rows and the halves meet at column 200, so the red and blue
    // points lie well inside their halves and row 5 inside the band.
    auto left = Pixel(*thumb, 50, 150), right = Pixel(*thumb, 350, 150), top = Pixel(*thumb, 200, 5);
    EXPECT_GT(left[0], 170) << ext;
    EXPECT_GT(right[2], 170) << ext;
    EXPECT_GT(top[1], 150) << ext;

    // Resize takes both sides literally: 400 x 225 becomes 120 x 90 though the proportions differ.
    auto exact = Resize(*thumb, 120, 90);
    ASSERT_TRUE(exact) << ext;
    auto webp = LoadImageFromBuffer(Encode(".webp", *exact));
    ASSERT_TRUE(webp) << ext;
    EXPECT_EQ(webp->Width(), 120);
    EXPECT_EQ(webp->Height(), 90);

    // Height is the tighter side here: 1920 * 100 / 1080 gives a width near 178, well under 400.
    auto bounded = LoadThumbnail(path, 400, 100);  // fits inside the box
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->Height(), 100);
    EXPECT_LE(bounded->Width(), 400);
  }
  // Never enlarges.
  const std::string small = dir / "small.png";
  Write(small, Encode(".png", Load(Picture(60, 40))));
  auto same = LoadThumbnail(small, 400, 0);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Width(), 60);
}

// With an operation cache, a file rewritten at the same path would be
// answered from the cache: the second read must see the new file.
TEST(ImageCodecTest, NoOperationCache) {
  testsupport::TempDir dir;
  const std::string path = dir / "poster.jpg";
  Write(path, Encode(".jpg", Load(Picture(200, 100))));
  // 200 x 100 at width 100 gives height 50, and the square file written next gives 100. A stale
  // answer would therefore show as 50, or as 200 for the header's width.
  ASSERT_EQ(LoadThumbnail(path, 100, 0)->Height(), 50);
  ASSERT_EQ(DecodeConfig(path)->Width, 200);
  Write(path, Encode(".jpg", Load(Picture(100, 100))));
  EXPECT_EQ(LoadThumbnail(path, 100, 0)->Height(), 100);
  EXPECT_EQ(DecodeConfig(path)->Width, 100);
}

TEST(ImageCodecTest, Operations) {
  const Image img = Load(Picture(100, 80));
  // The crop starts at (60, 20), so its pixel (5, 5) is (65, 25) of the source, right of the
  // border at 50 and below the 8-row band.
  auto crop = Crop(img, 60, 20, 30, 40);
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->Width(), 30);
  EXPECT_GT(Pixel(*crop, 5, 5)[2], 200);  // from the blue half
  // In turn: a negative left edge, 95 + 10 past the width of 100, an empty width, and 75 + 10 past
  // the height of 80.
  for (auto bad :
       {std::array{-1, 0, 10, 10}, std::array{95, 0, 10, 10}, std::array{0, 0, 0, 10}, std::array{0, 75, 10, 10}})
    EXPECT_FALSE(Crop(img, bad[0], bad[1], bad[2], bad[3]));

  // Mirrored, column 10 shows source column 99 - 10 = 89; upside down, row 79 shows row 0.
  auto flipped = Flip(img, true);
  ASSERT_TRUE(flipped);
  EXPECT_GT(Pixel(*flipped, 10, 50)[2], 200);  // blue now on the left
  auto upside = Flip(img, false);
  EXPECT_GT(Pixel(*upside, 10, 79)[1], 150);  // green band at the bottom

  auto brighter = Brightness(img, 50);
  ASSERT_TRUE(brighter);
  // Red would be 220 + 50 = 270, while the two zero channels rise to 50.
  EXPECT_EQ(Pixel(*brighter, 10, 50), (std::array{255, 50, 50, 255}));  // clipped at 255
  auto flat = Contrast(img, 0);
  ASSERT_TRUE(flat);
  EXPECT_EQ(Pixel(*flat, 10, 50), (std::array{128, 128, 128, 255}));
  EXPECT_FALSE(Contrast(img, -1));

  auto blurred = Blur(img, 3);
  ASSERT_TRUE(blurred);
  EXPECT_EQ(blurred->Width(), 100);
  auto edge = Pixel(*blurred, 50, 50);
  EXPECT_GT(edge[0], 40);  // the edge mixes red and blue
  EXPECT_GT(edge[2], 40);
  // A zero sigma, a zero side and an image without pixels must come back as error values.
  EXPECT_FALSE(Blur(img, 0));
  EXPECT_FALSE(Resize(img, 0, 10));
  EXPECT_FALSE(Resize(Image(), 10, 10));
}

TEST(BmpTest, MalformedFilesAreErrors) {
  // Rows of 4 * 3 = 12 bytes already meet BMP's four-byte alignment, so cutting the last byte
  // removes pixel data and not padding.
  const std::string good = Picture(4, 3);
  ASSERT_TRUE(DecodeBmp(good));
  // Overwrites four bytes with v, lowest byte first as BMP stores numbers: 1 << 30 becomes 00 00
  // 00 40. Each use breaks one field of a file that is otherwise valid.
  auto with = [&](std::size_t at, std::uint32_t v) {
    std::string b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
  };
  // Byte 10 holds the pixel offset, 14 the header size, 18 the width, 22 the height and 30 the
  // compression. As signed 32-bit values 0xfffffffe is -2, and 0x80000000 has no positive
  // counterpart, so it cannot simply be negated like other top-down heights.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated pixels", good.substr(0, good.size() - 1)},
      {"header only", good.substr(0, 54)},
      {"offset past the end", with(10, 1u << 30)},
      {"offset inside the header", with(10, 20)},
      {"huge width", with(18, 0x7fffffff)},
      {"negative width", with(18, 0xfffffffe)},
      {"zero height", with(22, 0)},
      {"most negative height", with(22, 0x80000000)},
      {"header size past the end", with(14, 1u << 31)},
      {"compressed", with(30, 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeBmp(c.bytes)) << c.name;
  // Top-down files read too.
  auto topDown = DecodeBmp(with(22, static_cast<std::uint32_t>(-3)));
  ASSERT_TRUE(topDown);
  // The stored -3 only marks the row order; the decoded height is positive.
  EXPECT_EQ(topDown->height, 3);
}

// Corrupt and truncated files of every format decoded through every entry
// point: each answer is an image or an error, never a crash (run under
// AddressSanitizer in CI).
TEST(ImageCodecTest, MutatedImagesNeverCrash) {
  testsupport::TempDir dir;
  const Image src = Load(Picture(64, 48));
  std::vector<std::string> seeds;
  for (const auto& f : kFormats) seeds.push_back(Encode(f.ext, src, 80));
  // The fixed seed lets a failing round be repeated.
  std::mt19937 rng(20261214);
  int decoded = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    // Five seeds and four mutations share no factor, so the 400 rounds meet each of the 20 pairs
    // 20 times. Round 7, for instance, takes seed 2 (WebP) and the run of 0xFF.
    std::string bytes = seeds[round % seeds.size()];
    switch (round % 4) {
      case 0:  // truncated
        // At least one byte goes, and the result may be empty.
        bytes.resize(std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(rng));
        break;
      case 1:  // a few random bytes
        for (int i = 0; i < 4; ++i) bytes[rng() % bytes.size()] = static_cast<char>(rng());
        break;
      case 2:  // header bytes, where sizes and offsets live
        for (int i = 0; i < 3; ++i) bytes[rng() % std::min<std::size_t>(bytes.size(), 64)] = static_cast<char>(rng());
        break;
      default:  // a run of 0xFF, as in a marker storm
        // One byte gives way to 0 to 63 others, so the rest of the file usually shifts and the
        // offsets stored in it no longer fit.
        bytes.replace(rng() % bytes.size(), 1, std::string(rng() % 64, '\xFF'));
        break;
    }
    bool ok = false;
    if (auto img = LoadImageFromBuffer(bytes)) {
      std::string out;
      // Loading can succeed on a damaged file because pixels are computed only here, so a round
      // counts as decoded only once an encoding works.
      ok = static_cast<bool>(ImageEncode(".png", -1, out, *img));
    }
    if (auto thumb = LoadThumbnailFromBuffer(bytes, 32, 0)) {
      std::string out;
      // The encode stands left of ok so that it runs even when the full image already succeeded;
      // the other order would skip it.
      ok = static_cast<bool>(ImageEncode(".webp", -1, out, *thumb)) || ok;
    }
    const std::string path = dir / "m";
    Write(path, bytes);
    (void)DecodeConfig(path);
    if (auto thumb = LoadThumbnail(path, 16, 16)) {
      std::string out;
      (void)ImageEncode(".jpg", -1, out, *thumb);
    }
    ok ? ++decoded : ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(decoded + refused, 400);
}

TEST(ImageCodecTest, TruncatedJpegIsAnError) {
  const std::string jpeg = Encode(".jpg", Load(Picture(320, 240)), 90);
  const std::string cut = jpeg.substr(0, jpeg.size() / 2);
  std::string out;
  auto img = LoadImageFromBuffer(cut);
  // The first half still holds the header, so loading may succeed and the damage appear only when
  // the pixels are computed. Either step may report it, but one of them must.
  EXPECT_TRUE(!img || !ImageEncode(".png", -1, out, *img));
  auto thumb = LoadThumbnailFromBuffer(cut, 100, 0);
  EXPECT_TRUE(!thumb || !ImageEncode(".png", -1, out, *thumb));
}

TEST(ImagePermitTest, AcquireReleaseAndCancel) {
  // hardware_concurrency may answer 0 when the count is unknown, hence the floor of 1; 8
  // processors give 4 permits.
  EXPECT_EQ(ImageStore({}).Permits(), std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2)));
  ImageStore store({.resizePermits = 2});
  const int n = store.Permits();
  ASSERT_EQ(n, 2);
  // This must not add a third permit, or the acquire that is meant to wait below would succeed.
  store.ReleasePermit();  // none taken: only a warning
  std::stop_source none;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(store.AcquirePermit(none.get_token()));
  std::stop_source cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel.request_stop();
  });
  // The main thread blocks here until the other thread requests the stop, about 30 ms later.
  EXPECT_FALSE(store.AcquirePermit(cancel.get_token()));  // all taken: waits, then gives up
  canceller.join();
  store.ReleasePermit();
  // The cancelled wait must not have used up a permit. If it had, this call would block for good,
  // as nothing stops its token.
  EXPECT_TRUE(store.AcquirePermit(none.get_token()));
  for (int i = 0; i < n; ++i) store.ReleasePermit();
}

// Without a store bound the image routes get no permit, and the folders and
// size tasks are unknown; with one, they reach it.
TEST(ImagePermitTest, ForwardsWithoutAndWithAStore) {
  std::stop_source none;
  EXPECT_FALSE(AcquireImageSrvPermit(none.get_token()));
  ReleaseImageSrvPermit();  // only a warning
  EXPECT_EQ(ImageSrvPermits(), 0);
  EXPECT_EQ(GetImageFullFilePath("/aa/x.jpg"), "");
  PublishHeightWidthTask("/aa/x.jpg", {.ItemGuid = "i", .IsPoster = true});
  EXPECT_FALSE(HaveHeightWidthTask("/aa/x.jpg"));

  ImageStore store({.sources = {.MetaDir = [] { return std::string("/m"); }}, .resizePermits = 1});
  // Declared after the store, so it is destroyed first and the binding ends while the store still
  // exists.
  auto binding = BindImageStore(store);
  EXPECT_EQ(GetImageFullFilePath("/aa/x.jpg"), "/m/img/aa/x.jpg");
  ASSERT_TRUE(AcquireImageSrvPermit(none.get_token()));
  std::stop_source cancel;
  // Stopping beforehand keeps the next acquire from hanging on the taken permit.
  cancel.request_stop();
  EXPECT_FALSE(AcquireImageSrvPermit(cancel.get_token())) << "the one permit is taken";
  ReleaseImageSrvPermit();
  // Taking the permit from the store directly shows that the free release reached this same store.
  EXPECT_TRUE(store.AcquirePermit(none.get_token()));
  store.ReleasePermit();
}

TEST(ImagePathTest, StaysInsideTheFolder) {
  // An empty want means refused. "/b6/../../img2/x" cleans to "/m/img2/x", which begins with the
  // text "/m/img" yet lies outside, so comparing bare prefixes would not do.
  struct Case {
    const char* rel;
    const char* want;
  } cases[] = {
      {"/b6/15/abc.jpg", "/m/img/b6/15/abc.jpg"},
      {"b6/15/abc.jpg", "/m/img/b6/15/abc.jpg"},
      {"//b6//15/./abc.jpg", "/m/img/b6/15/abc.jpg"},
      {"/b6/15/../16/x.jpg", "/m/img/b6/16/x.jpg"},
      {"/../../etc/passwd", ""},
      {"/b6/../../img2/x", ""},
      {"/", ""},
      {"", ""},
      {"/b6/..", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::JoinInside("/m/img", c.rel), c.want) << c.rel;
  EXPECT_EQ(util::JoinInside("/m/img/", "x"), "/m/img/x");
  EXPECT_EQ(util::JoinInside("", "x"), "");
  // The explicit length keeps the zero byte in the view; built from the bare literal it would end
  // after "a".
  EXPECT_EQ(util::JoinInside("/m/img", std::string_view("a\0b", 3)), "");
}

// Files of the store and of its cache are judged by what was opened: a link
// that stays inside its folder is used, one that leads out of it (to the
// other folder too) is not, and the decoded picture is the opened file's.
TEST(ImageStoreFileTest, OpenedFilesStayInsideTheirFolder) {
  testsupport::TempDir dir;
  const fs::path meta = dir.Path() / "meta";
  const fs::path img = meta / "img", cache = meta / "cache/img";
  for (const fs::path& folder : {img / "aa", cache / "aa", dir.Path() / "outside"}) fs::create_directories(folder);
  const std::string picture = Picture(8, 6);
  Write((img / "aa/pic.bmp").string(), picture);
  Write((cache / "aa/pic.bmp.4.0.-1").string(), picture);
  // Its size differs from the 8 x 6 picture, so a link wrongly followed would also show in the
  // decoded width.
  Write((dir.Path() / "outside/private.bmp").string(), Picture(30, 20));
  fs::create_symlink(img / "aa/pic.bmp", img / "aa/inside.bmp");
  fs::create_symlink(dir.Path() / "outside/private.bmp", img / "aa/out.bmp");
  fs::create_symlink(img / "aa/pic.bmp", cache / "aa/to-store.bmp");
  fs::create_symlink(dir.Path() / "outside", img / "bb");

  EXPECT_FALSE(OpenImageFile((img / "aa/pic.bmp").string())) << "no store bound";
  // The lambdas hold meta by reference, so it has to outlive the store.
  ImageStore store(
      {.sources = {.MetaDir = [&] { return meta.string(); }, .CacheDir = [&] { return (meta / "cache").string(); }}});
  auto binding = BindImageStore(store);
  // The flag picks the folder the file is judged against, so the same pic.bmp opens as a store
  // file and is refused as a cached one. "aa" is refused because it is a directory.
  struct Case {
    fs::path file;
    bool cache;
    bool opened;
  } cases[] = {
      {img / "aa/pic.bmp", false, true},         {img / "aa/inside.bmp", false, true},
      {img / "aa/out.bmp", false, false},        {img / "bb/private.bmp", false, false},
      {img / "aa/none.bmp", false, false},       {img / "aa", false, false},
      {cache / "aa/pic.bmp.4.0.-1", true, true}, {cache / "aa/to-store.bmp", true, false},
      {img / "aa/pic.bmp", true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file.string() + (k.cache ? " as a cached resize" : ""));
    auto file = k.cache ? OpenImageCacheFile(k.file.string()) : OpenImageFile(k.file.string());
    ASSERT_EQ(file.has_value(), k.opened) << (file ? "" : file.error().Text());
    if (!file) continue;
    auto size = DecodeOpenedConfig(*file);
    auto loaded = LoadOpenedImage(*file);
    ASSERT_TRUE(size && loaded);
    EXPECT_EQ(size->Width, 8);
    EXPECT_EQ(loaded->Height(), 6);
  }
}

}  // namespace
}  // namespace zelk::zelkimage
