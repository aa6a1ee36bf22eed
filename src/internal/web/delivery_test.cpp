// Byte delivery as clients meet it over HTTP: ranged media reads, the image
// and thumbnail routes, subtitles, offline downloads and the web playlist
// relay, with the media service played by the stand-in.
#include "internal/web/delivery_fixture_test.h"

#include <algorithm>

namespace zelk::web::deliverytest {
namespace {

// The tests call the delivery routes of a running server and check the HTTP status, headers and
// bytes, or the code in a JSON envelope; several then look at the database or the disk to see what
// a request left behind. The fixture supplies the users, the libraries and the media f1 and f2,
// and a test adds further rows and files before it asks for them. Refusals come in both forms, so
// a case table may expect a status or a negative code depending on the route and the check that
// answers. The derived fixtures fill handlerOptions_ before calling the base SetUp, and that order
// has to stay.
TEST_F(DeliveryTest, RangesOfARealFileFollowHttp) {
  const std::string body = PatternBytes(1000);
  const DeliveryRangeCase cases[] = {
      {"bytes=0-", 206, "bytes 0-999/1000", body},
      {"bytes=10-19", 206, "bytes 10-19/1000", body.substr(10, 10)},
      {"bytes=500-2000", 206, "bytes 500-999/1000", body.substr(500)},  // an end past the file is shortened
      {"bytes=-500", 206, "bytes 500-999/1000", body.substr(500)},      // a suffix is the last bytes
      {"", 200, "", body},                                              // no range: the whole file
      {"bytes=0-1,5-6", 200, "", body},                                 // several ranges: the whole file
      {"bytes=1000-", 416, "bytes */1000", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.range);
    auto r = CheckRange("/v/api/v1/media/range/f1", aliceToken_, k);
    ASSERT_TRUE(r);
    // The size header is checked for the whole-file and partial answers alike; it gives the full
    // 1000 even when only ten bytes are sent.
    if (k.status != 416) {
      EXPECT_EQ(r->get_header_value("File-Size"), "1000");
    }
  }
  // The apps put the range in the query, encoded once more.
  auto q = Get("/v/api/v1/media/range/f1?range=bytes%253D990-", aliceToken_);
  // The query is decoded twice: %253D becomes %3D and then an equals sign, giving bytes=990-. Of
  // 1000 bytes that leaves the last ten, 990 to 999.
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 206);
  EXPECT_EQ(q->body, body.substr(990));
}

// A file copied over in place while a player keeps reading it is served at
// its new size from the next request on, longer or shorter.
TEST_F(DeliveryTest, AFileCopiedOverInPlaceIsServedAtItsNewSizeAtOnce) {
  // This read at the old size comes first, so that a size or an open file kept from it would show
  // as a wrong answer below.
  ASSERT_TRUE(Get("/v/api/v1/media/range/f1", aliceToken_, {{"Range", "bytes=0-99"}}));
  // The order matters: the file first grows from 1000 to 3000 bytes and then shrinks to 400, so
  // both directions are covered with one file.
  for (const std::size_t size : {std::size_t{3000}, std::size_t{400}}) {
    SCOPED_TRACE(size);
    std::string body = PatternBytes(size);
    std::reverse(body.begin(), body.end());  // other bytes than before
    WriteBytes(file1_, body);
    const std::string total = "/" + std::to_string(size);
    const DeliveryRangeCase cases[] = {
        {"bytes=0-99", 206, "bytes 0-99" + total, body.substr(0, 100)},
        {"bytes=-100", 206, "bytes " + std::to_string(size - 100) + "-" + std::to_string(size - 1) + total,
         body.substr(size - 100)},
        {"", 200, "", body},
        {"bytes=999-", size > 999 ? 206 : 416,
         size > 999 ? "bytes 999-" + std::to_string(size - 1) + total : "bytes */" + std::to_string(size),
         size > 999 ? body.substr(999) : ""},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.range);
      ASSERT_TRUE(CheckRange("/v/api/v1/media/range/f1", aliceToken_, k));
    }
  }
}

TEST_F(DeliveryTest, RangedMediaNeedsTheLibraryAndAFile) {
  // Item m3 gets two media rows: one names a file that is never written, the other a file of zero
  // bytes. A missing file must answer 404, and an empty one 416, because even offset 0 is past its
  // end.
  AddItem({.Guid = "m3", .Type = itemtype::Movie}, "L1");
  AddMedia("gone", "m3", (lib1_ / "gone.mkv").string());
  WriteBytes(lib1_ / "empty.mkv", "");
  AddMedia("empty", "m3", (lib1_ / "empty.mkv").string());
  struct Case {
    const char* media;
    std::string token;
    int status;
  } cases[] = {
      {"f2", aliceToken_, 403},      // another library
      {"f2", adminToken_, 206},      // administrators see every library
      {"nosuch", aliceToken_, 404},  // no media row
      {"gone", aliceToken_, 404},    // the file is gone
      {"empty", aliceToken_, 416},   // nothing to range over
      {"f1", "not-a-token", -2},     // the login check answers first
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.media);
    auto r = Get(std::string("/v/api/v1/media/range/") + k.media, k.token, {{"Range", "bytes=0-"}});
    ASSERT_TRUE(r);
    // A negative number in the table marks a case answered by a JSON envelope: it is compared with
    // the body's code, and the HTTP status is not looked at.
    if (k.status < 0) {
      EXPECT_EQ(json::parse(r->body)["code"], k.status);
    } else {
      EXPECT_EQ(r->status, k.status) << r->body;
    }
  }
}

// The client reads part of a long answer and then drops the connection. The server must notice and
// release the file, or each abandoned playback would hold a descriptor open.
TEST_F(DeliveryTest, AClientThatLeavesMidStreamClosesTheFileAtOnce) {
  const fs::path big = lib1_ / "big.mkv";
  // 64 << 20 is 64 MiB, far beyond the 1 MiB the client must have read, so the answer is still
  // under way when it leaves. The sparse file has that length without its bytes being written out.
  testsupport::WriteSparse(big, 64 << 20);
  AddItem({.Guid = "m4", .Type = itemtype::Movie}, "L1");
  AddMedia("big", "m4", big.string());
  // The request is written out by hand, with its closing blank line, because the helper works on
  // the bare connection. It also takes the file's path, to tell whether that file is open during
  // and after the transfer.
  const auto seen =
      testsupport::LeaveMidStream(tcp_->Port(),
                                  "GET /v/api/v1/media/range/big HTTP/1.1\r\nHost: x\r\nAuthorization: " + aliceToken_ +
                                      "\r\nRange: bytes=0-\r\n\r\n",
                                  big);
  ASSERT_TRUE(seen.sent);
  // The answer had begun, the file open for it; leaving closed it.
  EXPECT_GE(seen.read, std::size_t{1} << 20);
  EXPECT_EQ(seen.openWhileReading, 1u);
  EXPECT_TRUE(seen.closedAfterLeaving);
}

// The media path here is a folder, which has no bytes of its own to range over. The server has to
// hand the request to the media service with the range text and the play link unchanged.
TEST_F(DeliveryTest, BluRayRangesGoThroughTheMediaService) {
  const fs::path disc = lib1_ / "disc";
  fs::create_directories(disc / "BDMV");
  AddItem({.Guid = "m5", .Type = itemtype::Movie}, "L1");
  // The row is inserted directly so that it can carry type 2 together with a folder as its path.
  Exec("INSERT INTO item_media (guid, item_guid, path, type) VALUES ('bd', 'm5', ?, 2)", {db::Value(disc.string())});
  auto r = Get("/v/api/v1/media/range/bd?playlink=LINK-1", aliceToken_, {{"Range", "bytes=-100"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body.size(), 100u);
  bool seen = false;
  // The journal may hold other downloads, so the entry is picked by the disc's path before its
  // fields are compared.
  for (const auto& j : standin_->JournalWhere("req", "media.download")) {
    const json body = json::parse(j.value("body", "{}"), nullptr, false);
    if (body.value("file", "") == disc.string()) {
      seen = true;
      EXPECT_EQ(body.value("playLink", ""), "LINK-1");
      EXPECT_EQ(body.value("range", ""), "bytes=-100");
    }
  }
  // Without this check a journal with no matching entry would pass, since the comparisons inside
  // the loop would never run.
  EXPECT_TRUE(seen);
}

// Every route that takes a path or a name stays inside its folder: nothing
// outside is read, or written.
TEST_F(DeliveryTest, PathsAndNamesNeverLeaveTheirFolder) {
  // The prefix is the marker searched for in every answer below, so even a partial leak of the
  // file's start is noticed.
  const std::string secret = "SECRET-" + PatternBytes(40);
  // Two copies are laid out because the ways out differ: one step up from the img folder reaches
  // the copy in meta_, while the symlinks lead to the one in root_.
  WriteBytes(root_ / "secret.txt", secret);
  WriteBytes(meta_ / "secret.txt", secret);
  const fs::path img = meta_ / "img";
  const fs::path thumbs = meta_ / "progress_thumb";
  WriteBytes(img / "a1/ok.jpg", "not really a jpeg");
  WriteBytes(thumbs / "h1/1.webp", "frame");
  fs::create_directories(img / "a2");
  // These names contain no dots that climb, so a check on the text of the path alone would let
  // them through. With h2 the folder is the link and the file inside it is an ordinary one, so
  // looking only at the last part would miss it.
  fs::create_symlink(root_ / "secret.txt", img / "a2/link.jpg");
  fs::create_symlink(root_ / "secret.txt", thumbs / "h1/link.webp");
  fs::create_symlink(root_, thumbs / "h2");
  // The names climb in plain form, encoded once, and encoded twice, where %252e becomes %2e and
  // then a dot. %5c is a backslash, and %00 a null byte, at which C file calls stop reading: they
  // would take a1/ok.jpg%00.png for a1/ok.jpg.
  const char* attacks[] = {
      "../secret.txt",     "..%2fsecret.txt",           "%2e%2e/secret.txt", "%2e%2e%2fsecret.txt",
      "..%5csecret.txt",   "%252e%252e%252fsecret.txt", "..%252fsecret.txt", "a1/../../secret.txt",
      "%00/../secret.txt", "a1/ok.jpg%00.png",
  };
  const std::string abs = (root_ / "secret.txt").string();
  std::vector<std::string> paths;
  // Ten names on six routes make sixty requests. The image route appears twice because ?w=10 asks
  // for a resized picture, which must apply the same path rules as the stored one.
  for (const char* a : attacks) {
    paths.push_back(std::string("/v/api/v1/sys/img/") + a);
    paths.push_back(std::string("/v/api/v1/sys/img/") + a + "?w=10");
    paths.push_back(std::string("/v/api/v1/sys/progressThumb/h1/") + a);
    paths.push_back(std::string("/v/api/v1/sys/rimg/") + a);
    paths.push_back(std::string("/v/media/") + a);
    paths.push_back(std::string("/v/api/v1/subtitle/dl/") + a);
  }
  // Joining an absolute path to a folder with the fs::path slash operator discards the folder,
  // which is why the full path is tried as a name too.
  for (const std::string& p : std::vector<std::string>{
           "/v/api/v1/sys/img/" + abs, "/v/api/v1/sys/img//" + abs, std::string("/v/api/v1/sys/img/a2/link.jpg"),
           std::string("/v/api/v1/sys/progressThumb/h1/link.webp"),
           std::string("/v/api/v1/sys/progressThumb/h2/secret.txt"), std::string("/v/api/v1/sys/progressThumb/h1"),
           std::string("/v/api/v1/sys/progressThumb/h1/"), "/v/api/v1/sys/progressThumb/" + abs}) {
    paths.push_back(p);
  }
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    auto r = Get(p, aliceToken_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.find("SECRET"), std::string::npos);
    // A refusal is an error status or an error envelope.
    const json j = json::parse(r->body, nullptr, false);
    // The parse does not throw, so a body that is not JSON becomes a value that is no object. Such
    // a body with status 200 fails here, and so does an envelope whose code is 0 or absent.
    EXPECT_TRUE(r->status != 200 || (j.is_object() && j.value("code", 0) != 0)) << r->body.substr(0, 80);
  }
  // The files the folders hold are still served.
  auto ok = Get("/v/api/v1/sys/progressThumb/h1/1.webp", aliceToken_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "frame");
  // With no width or height the stored bytes go out without being decoded: this file holds plain
  // text and still answers 200.
  auto stored = Get("/v/api/v1/sys/img/a1/ok.jpg", aliceToken_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_EQ(stored->get_header_value("Cache-Control"), "max-age=31536000");

  // A subtitle format names the converted file: only subtitle extensions.
  const std::string srt = (meta_ / "subtitle/ab/s1.srt").string();
  // The subtitle belongs to f1, which this user may see, and its file exists. The 404 answers
  // below can therefore only come from the format.
  WriteBytes(srt, "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
  Exec(
      "INSERT INTO media_stream (guid, media_guid, codec_type, codec_name, pix_fmt, is_external, filepath, ext1) "
      "VALUES ('s1', 'f1', 'subtitle', 'subrip', 'srt', 1, ?, 1)",
      {db::Value(srt)});
  for (const char* fmt : {"srt/../../../x", "..%2f..%2fx", "%2e%2e", "srt%00", "/tmp/x"}) {
    SCOPED_TRACE(fmt);
    auto r = Get(std::string("/v/api/v1/subtitle/dl/s1?fmt=") + fmt, aliceToken_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  // By default this walk does not enter linked directories, so the h2 link to root_ cannot send it
  // round in circles.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().find("x."), std::string::npos) << entry.path();
  }
  // Upload names cannot choose where the file lands.
  for (const char* name : {"../../../evil.srt", "..\\..\\evil.srt", "/tmp/evil.srt"}) {
    SCOPED_TRACE(name);
    // The third field is the file name the client claims. The extension is an accepted one, so the
    // upload succeeds, and the row's FilePath then shows where it was really stored.
    httplib::MultipartFormDataItems items{{"file", "1\n", name, "text/plain"}};
    auto r = Client().Post("/v/api/v1/subtitle/upload/f1", {{"Authorization", aliceToken_}}, items);
    ASSERT_TRUE(r);
    const json j = json::parse(r->body);
    ASSERT_EQ(j["code"], 0) << r->body;
    auto row = storage::GetMediaStreamByGuid(j["data"].value("guid", ""));
    ASSERT_TRUE(row);
    EXPECT_TRUE(fs::path(row->FilePath).string().starts_with((meta_ / "subtitle").string())) << row->FilePath;
  }
  EXPECT_FALSE(fs::exists(root_ / "evil.srt"));
  EXPECT_FALSE(fs::exists("/tmp/evil.srt"));
}

// The first request with a width makes a resized copy under the cache folder, and later requests
// for the same size must return the same bytes.
TEST_F(DeliveryTest, ImagesResizeOnceAndComeFromTheCacheAfter) {
  fs::create_directories(meta_ / "img/p1");
  // The colour source of ffmpeg makes a single red frame of 40 by 20 pixels, so the test needs the
  // program installed but no picture of its own.
  const std::string cmd =
      "/usr/bin/ffmpeg -v error -f lavfi -i color=red:s=40x20 -frames:v 1 -y " + (meta_ / "img/p1/pic.png").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto first = Get("/v/api/v1/sys/img/p1/pic.png?w=2", aliceToken_);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(first->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(first->get_header_value("Cache-Control"), "max-age=31536000");
  // The cached copy mirrors the picture's folder and name and appends the size asked for. A change
  // to this naming would leave existing cache files unused.
  EXPECT_TRUE(fs::exists(meta_ / "cache/img/p1/pic.png.2.0.-1"));
  auto second = Get("/v/api/v1/sys/img/p1/pic.png?w=2", aliceToken_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, first->body);
  struct Case {
    const char* query;
    std::int64_t code;
  } bad[] = {{"?w=-1", -1}, {"?h=x", -1}, {"?w=1.5", -1}};
  // A negative, non-numeric or fractional size is refused with a code in the envelope, not rounded
  // or ignored.
  for (const auto& k : bad) {
    auto r = Get(std::string("/v/api/v1/sys/img/p1/pic.png") + k.query, aliceToken_);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["code"], k.code) << k.query;
  }
  auto missing = Get("/v/api/v1/sys/img/p1/none.jpg?w=2", aliceToken_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // A missing login on the image route is an HTTP 401, whereas the range route answers an invalid
  // token with code -2 in a JSON body.
  auto noToken = Get("/v/api/v1/sys/img/p1/pic.png", "");
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 401);
}

TEST_F(DeliveryTest, SubtitleUploadConvertAndDeleteAsAUserWould) {
  // The file part is found by its field name, so a plain field ahead of it must be skipped and not
  // taken for the subtitle.
  httplib::MultipartFormDataItems items{
      {"note", "a field before the file", "", ""},
      {"file", "1\r\n00:00:01,500 --> 00:00:02,000\r\nhello\r\n", "Movie.default.zh.srt", "application/x-subrip"}};
  auto up = Client().Post("/v/api/v1/subtitle/upload/f1", {{"Authorization", aliceToken_}}, items);
  ASSERT_TRUE(up);
  const json uploaded = json::parse(up->body);
  ASSERT_EQ(uploaded["code"], 0) << up->body;
  const std::string guid = uploaded["data"].value("guid", "");
  EXPECT_EQ(uploaded["data"]["is_default"], 1);
  EXPECT_EQ(uploaded["data"]["format"], "srt");
  EXPECT_EQ(uploaded["data"]["is_external"], 1);

  auto asSrt = Get("/v/api/v1/subtitle/dl/" + guid, aliceToken_);
  ASSERT_TRUE(asSrt);
  EXPECT_EQ(asSrt->status, 200);
  EXPECT_NE(asSrt->body.find("00:00:01,500"), std::string::npos);
  auto asVtt = Get("/v/api/v1/subtitle/dl/" + guid + "?fmt=vtt", aliceToken_);
  ASSERT_TRUE(asVtt);
  EXPECT_EQ(asVtt->status, 200);
  EXPECT_TRUE(asVtt->body.starts_with("WEBVTT")) << asVtt->body;
  // SRT puts a comma before the milliseconds and WebVTT a full stop, so 00:00:01,500 turning into
  // 00:00:01.500 shows that the cues were converted and not just given a new heading.
  EXPECT_NE(asVtt->body.find("00:00:01.500"), std::string::npos);
  // The offered name keeps the stored format.
  EXPECT_EQ(asVtt->get_header_value("Content-Disposition"), "attachment; filename=" + guid + ".srt");

  // Other users see it only through their libraries.
  struct Case {
    const char* what;
    std::string method, path;
    json body;
    std::int64_t code;
  } refused[] = {
      {"another library's media", "POST", "/v/api/v1/subtitle/upload/f2", nullptr, -5},
      {"not external", "DELETE", "/v/api/v1/subtitle/del", {{"subtitle_guid", "nosuch"}}, -1},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.what);
    // The upload reuses the form that was accepted above, so only the target media differs and the
    // refusal comes from the library check.
    if (k.method == "POST") {
      auto r = Client().Post(k.path, {{"Authorization", aliceToken_}}, items);
      ASSERT_TRUE(r);
      EXPECT_EQ(json::parse(r->body)["code"], k.code);
    } else {
      EXPECT_EQ(Call(k.method, k.path, aliceToken_, k.body)["code"], k.code);
    }
  }
  // The row is read before the delete because its FilePath is needed afterwards, when the database
  // no longer has it.
  auto stream = storage::GetMediaStreamByGuid(guid);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(fs::exists(stream->FilePath));
  EXPECT_EQ(Call("DELETE", "/v/api/v1/subtitle/del", aliceToken_, {{"subtitle_guid", guid}})["data"], true);
  EXPECT_FALSE(storage::GetMediaStreamByGuid(guid));
  // An uploaded subtitle's file goes with its row, unlike one marked beside the video, which the
  // next test shows is kept.
  EXPECT_FALSE(fs::exists(stream->FilePath));
  auto after = Get("/v/api/v1/subtitle/dl/" + guid, aliceToken_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
}

TEST_F(DeliveryTest, MarkingAndPreDownloadFollowTheirRules) {
  const std::string a = (lib1_ / "One.default.en.srt").string();
  WriteBytes(a, "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
  WriteBytes(lib1_ / "One.SRT", "x");
  // A library stored as "lib1,/" by an earlier build reads back as "lib1";
  // nothing under "lib1,/" is a file of its media, nor is another library's.
  const fs::path stray = root_ / "lib1," / "One.en.srt", other = lib2_ / "One.en.srt";
  WriteBytes(stray, "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
  WriteBytes(other, "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
  // Twenty-one entries are one over the limit although all are the same path, so the count is
  // taken before duplicates are dropped.
  std::vector<std::string> many(21, a);
  struct Case {
    const char* what;
    std::string token;
    json paths;
    std::int64_t code;
  } cases[] = {
      {"not an administrator", aliceToken_, {a}, -5},
      {"more than 20 paths", adminToken_, many, -1},
      {"no path", adminToken_, json::array(), -1},
      {"an upper-case extension", adminToken_, {(lib1_ / "One.SRT").string()}, -50},
      {"a path outside what the server may read", adminToken_, {"/etc/passwd.srt"}, -50},
      {"a path in no folder of the media's library", adminToken_, {stray.string()}, -50},
      {"a path in another library's folder", adminToken_, {other.string()}, -50},
      {"the same path twice", adminToken_, {a, a}, 0},
      {"already marked", adminToken_, {a}, -50},
  };
  // The cases share one database and must run in this order: the doubled path is what marks the
  // file, and the last case relies on that mark being there.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    json r = Call("PUT", "/v/api/v1/subtitle/mark", k.token, {{"media_guid", "f1"}, {"filepaths", k.paths}});
    EXPECT_EQ(r["code"], k.code) << r.dump();
    if (k.code == 0) {
      EXPECT_EQ(r["data"]["is_default"], 1);
      EXPECT_EQ(r["data"]["is_external"], 1);
    }
  }
  // The doubled path made one row and the refused repeat added none.
  EXPECT_EQ(storage::GetMediaStreamByMediaGuidAndType("f1", "subtitle").size(), 1u);

  // A second pre-download of one subtitle within a minute is refused.
  const std::string sub = storage::GetMediaStreamByMediaGuidAndType("f1", "subtitle").front().Guid;
  const json req = {{"subtitle_guid", sub}, {"media_guid", "f1"}};
  // The first call may end in any code but -8; what matters is that it was counted, so that the
  // second one, sent at once, is turned away.
  EXPECT_NE(Call("POST", "/v/api/v1/subtitle/predownload", aliceToken_, req)["code"], -8);
  EXPECT_EQ(Call("POST", "/v/api/v1/subtitle/predownload", aliceToken_, req)["code"], -8);
  // Deleting a subtitle beside the video keeps the file.
  EXPECT_EQ(Call("DELETE", "/v/api/v1/subtitle/del", aliceToken_, {{"subtitle_guid", sub}})["data"], true);
  EXPECT_TRUE(fs::exists(a));
}

// Code -20 means the form itself could not be used, as with a missing file part or a body that is
// not multipart. Code -1 means the form was read but the file name or the media was not
// acceptable.
TEST_F(DeliveryTest, UploadsAreRefusedCleanly) {
  struct Case {
    const char* what;
    std::string path;
    httplib::MultipartFormDataItems items;
    std::int64_t code;
  } cases[] = {
      {"no file part", "/v/api/v1/subtitle/upload/f1", {{"other", "x", "a.srt", ""}}, -20},
      {"not a subtitle", "/v/api/v1/subtitle/upload/f1", {{"file", "x", "a.txt", ""}}, -1},
      {"upper-case extension", "/v/api/v1/subtitle/upload/f1", {{"file", "x", "a.SRT", ""}}, -1},
      {"unknown media", "/v/api/v1/subtitle/upload/nosuch", {{"file", "x", "a.srt", ""}}, -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = Client().Post(k.path, {{"Authorization", aliceToken_}}, k.items);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["code"], k.code) << r->body;
  }
  // Not multipart at all.
  auto plain = Client().Post("/v/api/v1/subtitle/upload/f1", {{"Authorization", aliceToken_}}, "x", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(json::parse(plain->body)["code"], -20);
  // Nothing half-written stays behind.
  std::size_t files = 0;
  // The folder may never have been made, and the iterator throws on a path that does not exist.
  // Only regular files are counted, so empty folders left behind do not matter.
  if (fs::exists(meta_ / "subtitle")) {
    for (const auto& e : fs::recursive_directory_iterator(meta_ / "subtitle")) files += e.is_regular_file();
  }
  EXPECT_EQ(files, 0u);
}

// A form's fields other than the file are held in memory up to the limit
// the handler state was given; past it the upload is refused and nothing is
// written.
class SmallFormMemoryTest : public DeliveryTest {
 protected:
  // The limit must be in handlerOptions_ before the base SetUp brings up the server with them; set
  // afterwards it would come too late.
  void SetUp() override {
    handlerOptions_.settings.multipartMemory = 64;
    DeliveryTest::SetUp();
  }
};

// The limit is inclusive: 64 bytes pass and 65 do not. The file's own 41 bytes do not count, or
// the first case, 105 bytes in all, would be refused as well.
TEST_F(SmallFormMemoryTest, FieldsPastTheLimitRefuseTheUpload) {
  struct Case {
    const char* what;
    std::size_t fieldBytes;
    std::int64_t code;
  } cases[] = {{"within the limit", 64, 0}, {"past the limit", 65, -20}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    httplib::MultipartFormDataItems items{
        {"note", std::string(k.fieldBytes, 'n'), "", ""},
        {"file", "1\r\n00:00:01,500 --> 00:00:02,000\r\nhello\r\n", "a.srt", "application/x-subrip"}};
    auto r = Client().Post("/v/api/v1/subtitle/upload/f1", {{"Authorization", aliceToken_}}, items);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["code"], k.code) << r->body;
  }
  // Only the upload within the limit left a row; the refused one added nothing.
  EXPECT_EQ(storage::GetMediaStreamByMediaGuidAndType("f1", "subtitle").size(), 1u);
}

TEST_F(DeliveryTest, OfflineDownloadsAreCreatedFollowedAndFetched) {
  // This gives f1 a video stream of 4k, the resolution that heads the list expected next.
  Exec("INSERT INTO media_stream (guid, media_guid, codec_type, resolution_type) VALUES ('v1', 'f1', 'video', '4k')");
  EXPECT_EQ(Call("GET", "/v/api/v1/download/resolution/m1", aliceToken_)["data"],
            json({"4k", "1080p", "720p", "480p", "Others"}));
  // The route takes an item guid, as in the call above, or a media guid, as here. f2 lies in a
  // library this user cannot see, hence -5.
  EXPECT_EQ(Call("GET", "/v/api/v1/download/resolution/f2", aliceToken_)["code"], -5);

  // A direct download: finished at once, its bytes by range.
  json direct = Call("PUT", "/v/api/v1/download/task", aliceToken_, {{"media_guid", "f1"}, {"type", 1}});
  ASSERT_EQ(direct["code"], 0) << direct.dump();
  const std::string d = direct["data"];
  EXPECT_EQ(Call("GET", "/v/api/v1/download/taskProgress?guid=" + d, aliceToken_)["data"],
            json({{"status", 1}, {"percents", 100}}));
  auto bytes = Get("/v/api/v1/download/task/" + d, aliceToken_, {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->status, 206);
  EXPECT_EQ(bytes->body, PatternBytes(10));

  // A transcode: followed until the media service is done, then its own output.
  json transcode =
      Call("PUT", "/v/api/v1/download/task", aliceToken_, {{"item_guid", "m1"}, {"resolution", "720p"}, {"type", 0}});
  ASSERT_EQ(transcode["code"], 0) << transcode.dump();
  const std::string t = transcode["data"];
  // Asking for the output before the transcode is done is a conflict with the task's state, 409,
  // and not a 404, so a client can tell waiting from a task that does not exist.
  auto early = Get("/v/api/v1/download/task/" + t, aliceToken_);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 409);
  std::vector<std::int64_t> seen;
  // The polls are capped at five so that a task that never finishes fails the test instead of
  // hanging it. Here the third poll reports 100 with status 1 and ends the loop.
  for (int i = 0; i < 5; ++i) {
    json p = Call("GET", "/v/api/v1/download/taskProgress?guid=" + t, aliceToken_);
    ASSERT_EQ(p["code"], 0) << p.dump();
    seen.push_back(p["data"]["percents"]);
    if (p["data"]["status"] == 1) break;
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{30, 60, 100}));
  auto done = Get("/v/api/v1/download/task/" + t, aliceToken_);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_TRUE(done->body.starts_with("TRANSCODED 720p\n")) << done->body.substr(0, 40);

  // Tasks are their user's alone.
  auto foreign = Get("/v/api/v1/download/task/" + t, bobToken_);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 404);
  EXPECT_EQ(Call("DELETE", "/v/api/v1/download/task/" + t, bobToken_)["code"], -5);
  // The output is named after the media and the resolution, f1 and 720p, even though the task was
  // created from the item m1.
  const fs::path output = meta_ / "download" / "f1.720p.mkv";
  // The refused delete by the other user must have left the output in place; only the owner's
  // delete below removes it.
  EXPECT_TRUE(fs::exists(output));
  EXPECT_EQ(Call("DELETE", "/v/api/v1/download/task/" + t, aliceToken_)["data"], true);
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(Call("DELETE", "/v/api/v1/download/task/" + t, aliceToken_)["code"], -6);

  struct Case {
    const char* what;
    json body;
    std::int64_t code;
  } refused[] = {
      {"another library", {{"media_guid", "f2"}, {"type", 1}}, -5},
      {"no media", {{"media_guid", "nosuch"}, {"type", 1}}, -6},
      {"a resolution that is a path", {{"media_guid", "f1"}, {"resolution", "../../x"}, {"type", 0}}, -1},
      {"type as text", {{"media_guid", "f1"}, {"type", "1"}}, -1},
  };
  // The resolution becomes part of the output's file name, as in f1.720p.mkv, so one that contains
  // a path must be refused before a task exists. A type sent as text is refused, not converted.
  for (const auto& k : refused) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(Call("PUT", "/v/api/v1/download/task", aliceToken_, k.body)["code"], k.code);
  }
}

// The remote web server of the relay tests, which the test lets the relay
// reach (its own guard refuses loopback).
void WpRemoteAnswer(const httplib::Request& req, httplib::Response& res) {
  // These 4096 bytes are more than the 1000 that the relay fixture below allows for a download.
  if (req.path == "/big.ts") {
    res.set_content(std::string(4096, 'b'), "video/mp2t");
  } else if (req.path.ends_with(".m3u8")) {
    // The playlist has a relative address inside a tag and two on lines of their own, so the test
    // can compare how the relay treats each kind.
    res.set_content("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\nseg1.ts\nsub/v.m3u8\n", "application/x-mpegurl");
  } else if (req.path == "/missing.ts") {
    res.status = 404;
    res.set_content("nope", "text/plain");
  } else {
    // Any other path, such as /seg.ts, lands here. The cookie tries to replace the client's login,
    // which the relay must not pass on.
    res.set_header("Set-Cookie", "Zelk-MC-token=evil");
    res.set_content("segment", "video/mp2t");
  }
}

// This test leaves the relay's own address check in force. An http address it may not reach gives
// 502, while another scheme or no address at all gives 400.
TEST_F(DeliveryTest, WebPlaylistRelayRefusesWhatItMustNotReach) {
  struct Case {
    const char* what;
    std::string url;
    int status;
  } cases[] = {
      {"loopback", "http://127.0.0.1:" + std::to_string(tcp_->Port()) + "/v/api/v1/sys/version", 502},
      {"loopback by name", "http://localhost:" + std::to_string(tcp_->Port()) + "/", 502},
      {"loopback v6", "http://[::1]:" + std::to_string(tcp_->Port()) + "/", 502},
      {"v4 mapped loopback", "http://[::ffff:127.0.0.1]:" + std::to_string(tcp_->Port()) + "/", 502},
      {"unspecified", "http://0.0.0.0:" + std::to_string(tcp_->Port()) + "/", 502},
      {"link-local metadata", "http://169.254.169.254/latest/meta-data", 502},
      {"file", "file:///etc/passwd", 400},
      {"ftp", "ftp://example.com/a.ts", 400},
      {"unix socket", "unix:///var/run/mediasrv.socket", 400},
      {"no address", "", 400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The address is encoded so that its own special characters stay inside one parameter. The
    // empty case leaves the parameter out altogether.
    const std::string q = k.url.empty() ? "" : "?originalUrl=" + httplib::detail::encode_query_param(k.url);
    auto r = Get("/v/api/v1/wp/download" + q, aliceToken_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    // The first case points at this server's own version route, so this text in the body would
    // mean that the relay had fetched it.
    EXPECT_EQ(r->body.find("\"version\""), std::string::npos);
  }
  // The playlist route fetches too, so it must refuse loopback just as the download route does.
  auto m3u8 =
      Get("/v/api/v1/wp/m3u8?originalUrl=" +
              httplib::detail::encode_query_param("http://127.0.0.1:" + std::to_string(tcp_->Port()) + "/a.m3u8"),
          aliceToken_);
  ASSERT_TRUE(m3u8);
  EXPECT_EQ(m3u8->status, 502);
}

// The relay as it fetches from a remote it may reach (on loopback here, so
// the test names the remote's port as the only address allowed).
class WebPlaylistRelayTest : public DeliveryTest {
 protected:
  void SetUp() override {
    // The remote starts first because the address check copies its port, and both options must be
    // set before the base SetUp uses them.
    remote_ = std::make_unique<testsupport::LoopbackWeb>(WpRemoteAnswer);
    handlerOptions_.wp.addressCheck = [port = remote_->Port()](const sockaddr* a) {
      // The family is tested before the cast because sin_port is only meaningful in an IPv4
      // address. The port is stored in network byte order, so it is converted before the
      // comparison.
      return a->sa_family == AF_INET && ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port) == port;
    };
    handlerOptions_.wp.limits.downloadBytes = 1000;
    DeliveryTest::SetUp();
  }

  std::unique_ptr<testsupport::LoopbackWeb> remote_;
};

// Oversized answers are refused, credentials stay here.
TEST_F(WebPlaylistRelayTest, RelaysWhatItMayReachWithoutTheClientsCredentials) {
  testsupport::LoopbackWeb& remote = *remote_;
  const std::string base = "http://127.0.0.1:" + std::to_string(remote.Port());
  auto big =
      Get("/v/api/v1/wp/download?originalUrl=" + httplib::detail::encode_query_param(base + "/big.ts"), aliceToken_);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 502);
  EXPECT_NE(big->body.find("too large"), std::string::npos) << big->body;

  // The request carries several credentials and its own User-Agent. X-Wp-Header is a JSON object
  // of header names, each with a list of values, that the relay is to send to the remote.
  auto seg =
      Get("/v/api/v1/wp/download?originalUrl=" + httplib::detail::encode_query_param(base + "/seg.ts"), aliceToken_,
          {{"Cookie", "Zelk-MC-token=" + aliceToken_},
           {"authx", "signature"},
           {"X-Emby-Token", "t"},
           {"User-Agent", "player/1"},
           {"X-Wp-Header", R"({"Referer":["https://site/"],"User-Agent":["override/2"]})"}});
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->status, 200);
  EXPECT_EQ(seg->body, "segment");
  EXPECT_FALSE(seg->has_header("Set-Cookie"));
  // This holds the headers of the latest request the remote received, so it must be read before
  // the test fetches anything else.
  const auto sent = remote.Last();
  for (const char* h : {"Authorization", "Cookie", "authx", "X-Emby-Token", "X-Wp-Header"}) {
    EXPECT_EQ(sent.count(h), 0u) << h;
  }
  EXPECT_EQ(sent.find("Referer")->second, "https://site/");
  // The value from X-Wp-Header wins over the player/1 that the client sent as its own User-Agent.
  EXPECT_EQ(sent.find("User-Agent")->second, "override/2");

  auto missing = Get("/v/api/v1/wp/download?originalUrl=" + httplib::detail::encode_query_param(base + "/missing.ts"),
                     aliceToken_);
  ASSERT_TRUE(missing);
  // The remote's own 404 is passed on as it is, which sets it apart from the 502 the relay gives
  // for its refusals.
  EXPECT_EQ(missing->status, 404);

  auto playlist = Get("/v/api/v1/wp/m3u8?originalUrl=" + base + "/live/index.m3u8", aliceToken_);
  ASSERT_TRUE(playlist);
  EXPECT_EQ(playlist->status, 200);
  EXPECT_EQ(playlist->get_header_value("Content-Type"), "application/vnd.apple.mpegurl");
  // The entry seg1.ts is resolved against the playlist's folder, /live/, and the full address is
  // then encoded into a link back to the relay, so the player fetches its segments through this
  // server.
  EXPECT_NE(playlist->body.find("/v/api/v1/wp/download?originalUrl=http%3A%2F%2F127.0.0.1%3A" +
                                std::to_string(remote.Port()) + "%2Flive%2Fseg1.ts"),
            std::string::npos)
      << playlist->body;
  // The address inside the key tag comes through as the remote wrote it, unlike the segment line.
  EXPECT_NE(playlist->body.find("URI=\"k.key\""), std::string::npos);

  auto badHeader = Get("/v/api/v1/wp/download?originalUrl=" + httplib::detail::encode_query_param(base + "/seg.ts"),
                       aliceToken_, {{"X-Wp-Header", "{not json"}});
  ASSERT_TRUE(badHeader);
  // A malformed X-Wp-Header is the client's error, so it gives 400 with the details in a JSON
  // body; the header is not dropped in silence.
  EXPECT_EQ(badHeader->status, 400);
  EXPECT_TRUE(json::parse(badHeader->body).contains("details"));
}

}  // namespace
}  // namespace zelk::web::deliverytest
