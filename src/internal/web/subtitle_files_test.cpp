// Subtitle files of the application API as the server reads them: a link
// swapped in while a subtitle is fetched, texts past the size bound at
// upload and at fetch, and converted copies that stay out of the library.
#include <set>

#include "internal/config/config.h"
#include "internal/util/opened_file.h"
#include "internal/web/delivery_fixture_test.h"

namespace zelk::web::deliverytest {
namespace {

constexpr char kSecret[] = "root:x:0:0:swapped-link-secret:/root:/bin/bash\n";
constexpr char kCue[] = "1\n00:00:01,000 --> 00:00:02,000\nhello from the library\n";

class SubtitleFilesTest : public DeliveryTest {
 protected:
  void SetUp() override {
    // Library L1 holds its folder (the fixture's row), so its files are
    // judged against it.
    DeliveryTest::SetUp();
    WriteBytes(root_ / "secret.txt", kSecret);
  }
  void TearDown() override {
    util::SetBeforeOpenHookForTest({});
    DeliveryTest::TearDown();
  }

  void AddSubtitle(const std::string& guid, const fs::path& file, const std::string& bytes) {
    WriteBytes(file, bytes);
    Exec(
        "INSERT INTO media_stream (guid, media_guid, codec_type, codec_name, pix_fmt, is_external, filepath, "
        "update_time) VALUES (?, 'f1', 'subtitle', 'subrip', ?, 1, ?, 1)",
        {db::Value(guid), db::Value(file.extension().string().substr(1)), db::Value(file.string())});
  }

  // Between the server's look at `file` and its open, `file` becomes a link
  // to a file outside the library; put back after the request.
  void SwapOnOpen(const fs::path& file) {
    util::SetBeforeOpenHookForTest([file, target = root_ / "secret.txt"](const std::string& path) {
      if (path != file.string() || fs::is_symlink(file)) return;
      fs::rename(file, file.string() + ".kept");
      fs::create_symlink(target, file);
    });
  }
  void PutBack(const fs::path& file) {
    util::SetBeforeOpenHookForTest({});
    if (!fs::is_symlink(file)) return;
    fs::remove(file);
    fs::rename(file.string() + ".kept", file);
  }

  std::set<std::string> Listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
    return names;
  }
};

TEST_F(SubtitleFilesTest, ALinkSwappedInBeforeTheOpenIsNeverServed) {
  const fs::path file = lib1_ / "one.en.srt";
  AddSubtitle("s-swap", file, kCue);
  for (const char* query : {"", "?fmt=vtt"}) {
    SCOPED_TRACE(query);
    SwapOnOpen(file);
    auto r = Get(std::string("/v/api/v1/subtitle/dl/s-swap") + query, aliceToken_);
    PutBack(file);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.find("swapped-link-secret"), std::string::npos) << r->body;
    EXPECT_EQ(r->status, 404);
    // The same request without the swap serves the library's file.
    auto plain = Get(std::string("/v/api/v1/subtitle/dl/s-swap") + query, aliceToken_);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_NE(plain->body.find("hello from the library"), std::string::npos) << plain->body;
  }
}

// Texts in UTF-8 go out as stored, whatever their size; a text in another
// set is converted whole only up to the bound, and a conversion to another
// format likewise: past it the answer is the named error, never a part.
TEST_F(SubtitleFilesTest, TextsPastTheBoundAreStreamedOrRefusedWhole) {
  config::ConfigData cfg;
  cfg.Scrap.SubtitleMaxFilesize = 4096;
  auto bound = config::BindConfig(cfg);
  std::string utf8Big;
  for (int i = 1; utf8Big.size() < 20000; ++i) {
    utf8Big += std::to_string(i) + "\n00:00:01,000 --> 00:00:02,000\n港口的灯光 harbour lights\n\n";
  }
  // UTF-16 with its mark: a set the server converts.
  const auto utf16 = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char ch : ascii) {
      out.push_back(ch);
      out.push_back('\0');
    }
    return out;
  };
  const std::string cue = "1\n00:00:05,000 --> 00:00:06,000\nBonjour tout le monde\n\n";
  const std::string utf16Small = utf16(cue);
  std::string many;
  while (many.size() < 20000) many += cue;
  const std::string utf16Big = utf16(many);
  AddSubtitle("s-utf8", lib1_ / "one.zh.srt", utf8Big);
  AddSubtitle("s-utf16-small", lib1_ / "one.fr.srt", utf16Small);
  AddSubtitle("s-utf16-big", lib1_ / "one.de.srt", utf16Big);

  auto whole = Get("/v/api/v1/subtitle/dl/s-utf8", aliceToken_);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, utf8Big);

  auto small = Get("/v/api/v1/subtitle/dl/s-utf16-small", aliceToken_);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, cue);

  for (const char* path : {"/v/api/v1/subtitle/dl/s-utf16-big", "/v/api/v1/subtitle/dl/s-utf8?fmt=vtt"}) {
    SCOPED_TRACE(path);
    auto r = Get(path, aliceToken_);
    ASSERT_TRUE(r);
    const json answer = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r->body.substr(0, 200);
    EXPECT_EQ(answer["code"], -20);
    EXPECT_EQ(answer["msg"], "File too large");
  }

  // At upload: a text past the bound is refused and nothing is kept; a
  // picture subtitle is never converted, so only the upload limit holds it.
  const auto before = storage::GetMediaStreamByMediaGuidAndType("f1", "subtitle").size();
  httplib::MultipartFormDataItems text{{"file", utf16Big, "big.srt", "application/x-subrip"}};
  auto refused = Client().Post("/v/api/v1/subtitle/upload/f1", {{"Authorization", aliceToken_}}, text);
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::parse(refused->body)["code"], -20) << refused->body;
  EXPECT_EQ(storage::GetMediaStreamByMediaGuidAndType("f1", "subtitle").size(), before);
  httplib::MultipartFormDataItems picture{{"file", utf16Big, "big.sup", "application/octet-stream"}};
  auto taken = Client().Post("/v/api/v1/subtitle/upload/f1", {{"Authorization", aliceToken_}}, picture);
  ASSERT_TRUE(taken);
  EXPECT_EQ(json::parse(taken->body)["code"], 0) << taken->body;
  const std::string guid = json::parse(taken->body)["data"].value("guid", "");
  auto back = Get("/v/api/v1/subtitle/dl/" + guid, aliceToken_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, utf16Big);
}

TEST_F(SubtitleFilesTest, ConvertedCopiesStayOutOfTheLibraryAndGoWithTheirRow) {
  AddSubtitle("s-conv", lib1_ / "one.en.srt", kCue);
  const auto library = Listing(lib1_);
  for (int i = 0; i < 2; ++i) {
    auto r = Get("/v/api/v1/subtitle/dl/s-conv?fmt=vtt", aliceToken_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.starts_with("WEBVTT")) << r->body;
  }
  EXPECT_EQ(Listing(lib1_), library);
  const fs::path converted = meta_ / "subtitle/converted/f1";
  ASSERT_TRUE(fs::exists(converted));
  EXPECT_EQ(Listing(converted).size(), 1u);
  EXPECT_EQ(Call("DELETE", "/v/api/v1/subtitle/del", aliceToken_, {{"subtitle_guid", "s-conv"}})["data"], true);
  EXPECT_TRUE(Listing(converted).empty());
  // The file beside the video stays.
  EXPECT_TRUE(fs::exists(lib1_ / "one.en.srt"));
}

}  // namespace
}  // namespace zelk::web::deliverytest
