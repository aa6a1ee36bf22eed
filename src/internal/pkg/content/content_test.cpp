/*
 * Checks the path from raw bytes to UTF-8 text and on to a language. Sample subtitles in seven
 * languages are built once as UTF-8, re-encoded through ICU, and must come back unchanged from
 * detection and decoding. Further tests call the label lookup and the decoder directly, to pin
 * down byte-order marks, invalid bytes and empty input without depending on what the detector
 * guesses. The last ones check the language of the same samples, in memory and from a file.
 */
#include "internal/pkg/content/content.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zelk::content {
namespace {

// Subtitle-sized samples, at least a few hundred characters each: detectors
// are unreliable on a line or two.
std::string Srt(std::initializer_list<const char*> lines) {
  std::string out;
  int n = 0;
  for (const char* line : lines) {
    ++n;
    out += std::to_string(n) + "\r\n00:00:" + std::to_string(10 + n) +
           ",000 --> 00:00:" + std::to_string(11 + n) + ",500\r\n" + line + "\r\n\r\n";
  }
  return out;
}

// Every character here must exist in GBK, since the sample is encoded to it and compared in full
// afterwards.
const std::string kSimplified = Srt({
    "今天天气很好，我们一起去公园散步吧。",
    "你知道吗？这部电影讲的是一个普通人的故事。",
    "他每天早上六点起床，然后坐地铁去上班。",
    "我们应该把这个问题告诉老师，让他帮助我们解决。",
    "这个城市的夜景非常漂亮，很多游客都会来这里拍照。",
    "妈妈说晚饭已经准备好了，大家快来吃饭吧。",
    "虽然工作很辛苦，但是他从来没有放弃过自己的梦想。",
    "请问去火车站应该怎么走？离这里远不远？",
});
// Written in characters Big5 has; a simplified-only one would be lost in encoding and break the
// comparison.
const std::string kTraditional = Srt({
    "我們今天一起去看電影吧，聽說這部電影非常精彩。",
    "這個問題讓我們討論了很久，還是沒有找到答案。",
    "他們說週末會來臺灣旅遊，順便拜訪老朋友。",
    "這裡的風景真美麗，難怪每年都有這麼多遊客。",
    "請您稍等一下，經理馬上就會過來處理這件事情。",
    "學習語言需要時間和耐心，不要輕易放棄。",
    "昨天晚上的颱風很強，許多樹木都被吹倒了。",
    "謝謝你們的幫忙，沒有你們我們無法完成這項工作。",
});
// Serves both Shift_JIS and EUC-JP, which write the same characters as different bytes, so the
// detector has to tell them apart.
const std::string kJapanese = Srt({
    "今日はとても良い天気ですね。一緒に公園へ散歩に行きませんか。",
    "すみません、駅までの道を教えていただけませんか。",
    "彼は毎朝六時に起きて、電車で会社に通っています。",
    "この映画はとても面白かったので、もう一度見たいと思います。",
    "明日の会議は午後三時から始まる予定です。遅れないでください。",
    "私たちはその問題について長い間話し合いました。",
    "お母さんが晩ご飯を作ってくれたので、みんなで食べましょう。",
});
const std::string kKorean = Srt({
    "오늘은 날씨가 정말 좋네요. 우리 같이 공원에 산책하러 갈까요?",
    "죄송하지만 역까지 가는 길을 알려 주실 수 있나요?",
    "그는 매일 아침 여섯 시에 일어나서 지하철로 회사에 갑니다.",
    "이 영화는 정말 재미있어서 한 번 더 보고 싶어요.",
    "내일 회의는 오후 세 시에 시작할 예정입니다. 늦지 마세요.",
    "우리는 그 문제에 대해 오랫동안 이야기를 나누었습니다.",
});
// Curly quotes, the euro sign and œ are in the C1 range of code page 1252.
const std::string kFrench = Srt({
    "« C’est l’été », dit-elle en souriant. Il fait très beau aujourd’hui.",
    "Où est la bibliothèque ? Je voudrais emprunter quelques livres.",
    "Ce café coûte 5 € et le croissant est délicieux, n’est-ce pas ?",
    "Nous étions très fatigués après ce long voyage à travers la forêt.",
    "Les enfants jouent dans le jardin pendant que leur sœur lit un roman.",
    "“Pourquoi ne m’as-tu rien dit ?” demanda-t-il, un peu déçu.",
});
// Its KOI8-R form covers a label that is not in the decoder table and reaches ICU by name.
const std::string kRussian = Srt({
    "Сегодня очень хорошая погода. Давайте пойдём гулять в парк.",
    "Извините, вы не подскажете, как пройти к вокзалу?",
    "Он каждый день встаёт в шесть часов и едет на работу на метро.",
    "Этот фильм был очень интересным, я хочу посмотреть его ещё раз.",
    "Мы долго обсуждали эту проблему, но так и не нашли ответа.",
    "Мама приготовила ужин, давайте все вместе сядем за стол.",
});
// Plain ASCII: the UTF-8 case gives the right text even if the detector names another
// ASCII-compatible set.
const std::string kEnglish = Srt({
    "I told you we should have left the house an hour earlier.",
    "Nobody knows where the old lighthouse keeper went that winter.",
    "If you can hear me, please open the door and let us in.",
    "We have been driving for hours and the map is completely useless.",
    "She said the letter arrived on Tuesday, but nobody opened it.",
    "Take the children to the car and wait for me by the river.",
});

// The sample in another character set, through ICU itself.
std::string Encode(const std::string& utf8, const char* charset) {
  // ICU substitutes characters the target set lacks and still reports success, so such a loss
  // shows only when a test compares the texts.
  UErrorCode status = U_ZERO_ERROR;
  std::string out(utf8.size() * 4 + 16, '\0');
  const int32_t n = ucnv_convert(charset, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                 static_cast<int32_t>(utf8.size()), &status);
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_TRUE(U_SUCCESS(status)) << charset << ": " << u_errorName(status);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(ContentTest, SamplesInEveryCommonCharsetComeBackAsTheSameText) {
  // Encoding to UTF-16LE or UTF-16BE by name writes no mark, so the cases put it in front
  // themselves.
  const std::string bomLE = "\xFF\xFE";
  const std::string bomBE = "\xFE\xFF";
  const struct {
    const char* name;
    std::string bytes;
    const std::string& want;
  } cases[] = {
      {"UTF-8", kSimplified, kSimplified},
      {"UTF-8 English", kEnglish, kEnglish},
      {"GB18030", Encode(kSimplified, "GB18030"), kSimplified},
      {"GBK", Encode(kSimplified, "GBK"), kSimplified},
      {"Big5", Encode(kTraditional, "Big5"), kTraditional},
      {"UTF-16LE with mark", bomLE + Encode(kSimplified, "UTF-16LE"), kSimplified},
      {"UTF-16BE with mark", bomBE + Encode(kSimplified, "UTF-16BE"), kSimplified},
      {"UTF-16LE English with mark", bomLE + Encode(kEnglish, "UTF-16LE"), kEnglish},
      {"Shift_JIS", Encode(kJapanese, "Shift_JIS"), kJapanese},
      {"EUC-KR", Encode(kKorean, "EUC-KR"), kKorean},
      {"windows-1252", Encode(kFrench, "windows-1252"), kFrench},
      // Not in the common list, but decodable: decoded rather than emptied.
      {"KOI8-R", Encode(kRussian, "KOI8-R"), kRussian},
      {"EUC-JP", Encode(kJapanese, "EUC-JP"), kJapanese},
  };
  for (const auto& c : cases) {
    const auto got = GetUtf8Content(c.bytes);
    // Fatal, because reading the value of a failed result below would be invalid.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ContentTest, Utf16WithoutByteOrderMarkIsAnError) {
  for (const char* charset : {"UTF-16LE", "UTF-16BE"}) {
    // Only the failure is checked, not its message, so the test does not depend on which set the
    // detector names for such bytes.
    const auto got = GetUtf8Content(Encode(kSimplified, charset));
    EXPECT_FALSE(got.has_value()) << charset;
  }
}

TEST(ContentTest, Utf8KeepsItsMarkAndReplacesInvalidBytes) {
  // The mark must survive as its three bytes EF BB BF, as UTF-8 has the Keep rule.
  const auto got = GetUtf8Content("\xEF\xBB\xBF" + kSimplified);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "\xEF\xBB\xBF" + kSimplified);

  const auto utf8 = GetEncoding("UTF-8");
  ASSERT_TRUE(utf8);
  // E9 opens a three-byte sequence that "!" breaks off, giving one U+FFFD with the "!" kept. E4 B8
  // is cut off by the end of the text, and the two bytes together give one more.
  EXPECT_EQ(TransformBytes("caf\xE9!\xE4\xB8", *utf8).value_or("error"), "caf\uFFFD!\uFFFD");
}

TEST(ContentTest, EmptyInputIsEmptyText) {
  const auto got = GetUtf8Content("");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
}

TEST(ContentTest, GetEncodingMapsDetectorLabels) {
  const struct {
    const char* label;
    std::optional<Decoder> want;
  } cases[] = {
      {"GBK", Decoder{"GBK", BomRule::Keep, ""}},
      {"gb2312", Decoder{"GBK", BomRule::Keep, ""}},
      {"GB-18030", Decoder{"GB18030", BomRule::Keep, ""}},
      {"GB18030", Decoder{"GB18030", BomRule::Keep, ""}},
      {"BIG5", Decoder{"Big5", BomRule::Keep, ""}},
      {"utf-8", Decoder{"UTF-8", BomRule::Keep, ""}},
      {"EUC-KR", Decoder{"EUC-KR", BomRule::Keep, ""}},
      {"UTF-16BE", Decoder{"UTF-16BE", BomRule::Require, "\xFE\xFF"}},
      {"UTF-16LE", Decoder{"UTF-16LE", BomRule::Require, "\xFF\xFE"}},
      {"shift_jis", Decoder{"Shift_JIS", BomRule::Keep, ""}},
      {"ISO-8859-1", Decoder{"ISO-8859-1", BomRule::Keep, ""}},
      {"windows-1252", Decoder{"windows-1252", BomRule::Keep, ""}},
      {"UTF-32BE", Decoder{"UTF-32BE", BomRule::Strip, std::string("\0\0\xFE\xFF", 4)}},
      {"KOI8-R", Decoder{"KOI8-R", BomRule::Keep, ""}},
      {"windows-1251", Decoder{"windows-1251", BomRule::Keep, ""}},
      {"no-such-charset", std::nullopt},
      {"", std::nullopt},
  };
  // Compares converter name, rule and mark together. Lower-case "gb2312" must give GBK, while
  // labels left to ICU keep their own spelling.
  for (const auto& c : cases) EXPECT_EQ(GetEncoding(c.label), c.want) << c.label;
}

TEST(ContentTest, TransformBytesAppliesTheByteOrderMarkRules) {
  const auto le = GetEncoding("UTF-16LE");
  ASSERT_TRUE(le);
  // The length is given because the literal holds zero bytes. FF FE is removed, then 68 00 and 69
  // 00 decode to "hi".
  EXPECT_EQ(TransformBytes(std::string("\xFF\xFEh\0i\0", 6), *le).value_or("error"), "hi");
  EXPECT_FALSE(TransformBytes(std::string("h\0i\0", 4), *le).has_value());
  // Empty input fails here, as it cannot start with the required mark, although GetUtf8Content
  // accepts it.
  EXPECT_FALSE(TransformBytes("", *le).has_value());
  // A dangling half character at the end is replaced, not dropped silently.
  EXPECT_EQ(TransformBytes(std::string("\xFF\xFEh\0i", 5), *le).value_or("error"), "h\uFFFD");

  const auto be32 = GetEncoding("UTF-32BE");
  ASSERT_TRUE(be32);
  EXPECT_EQ(TransformBytes(std::string("\0\0\xFE\xFF\0\0\0h", 8), *be32).value_or("error"), "h");
  // The same four bytes decode with or without a mark in front, which is what sets Strip apart
  // from Require.
  EXPECT_EQ(TransformBytes(std::string("\0\0\0h", 4), *be32).value_or("error"), "h");

  const auto latin = GetEncoding("windows-1252");
  ASSERT_TRUE(latin);
  // The literal is split after \x93 because c, a and f are hex digits and would be read as part of
  // the escape. 93 and 94 become the curly quotes, E9 the é and 80 the euro sign.
  EXPECT_EQ(TransformBytes("\x93"
                           "caf\xE9\x94 \x80",
                           *latin)
                .value_or("error"),
            "“café” €");
}

TEST(ContentTest, LanguagesOfSamples) {
  const struct {
    const char* name;
    std::string bytes;
    const char* lang;
    // Differs from the language only for traditional Chinese: the tag "zh-Hant" is cut at its
    // hyphen to give "zh".
    const char* tag;
  } cases[] = {
      {"simplified", kSimplified, "zh", "zh"},
      {"simplified in GBK", Encode(kSimplified, "GBK"), "zh", "zh"},
      {"traditional in Big5", Encode(kTraditional, "Big5"), "zh", "zh-Hant"},
      {"English", kEnglish, "en", "en"},
      {"Japanese in Shift_JIS", Encode(kJapanese, "Shift_JIS"), "ja", "ja"},
      {"French in 1252", Encode(kFrench, "windows-1252"), "fr", "fr"},
      {"Russian in KOI8-R", Encode(kRussian, "KOI8-R"), "ru", "ru"},
      {"empty", "", "und", "und"},
  };
  for (const auto& c : cases) {
    const auto info = GetLangInfo(c.bytes);
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(info->Lang, c.lang) << c.name;
    EXPECT_EQ(info->Tag, c.tag) << c.name;
    // An undetermined language has probability 0, so the threshold is skipped. The string_view
    // makes this compare text, not pointers.
    if (std::string_view(c.lang) != "und") {
      EXPECT_GT(info->Probability, 0.5) << c.name;
    }
  }
  // Text that cannot be converted gives no result at all, unlike the empty text, which gives
  // "und".
  EXPECT_FALSE(GetLangInfo(Encode(kSimplified, "UTF-16LE")).has_value()) << "UTF-16 without a mark";
}

TEST(ContentTest, LangInfoByPath) {
  testsupport::TempDir root;
  const auto& dir = root.Path();
  const auto file = dir / "movie.chs.srt";
  // The temporary stream is closed at the end of this statement, so the whole file is written
  // before it is read back.
  std::ofstream(file, std::ios::binary) << Encode(kSimplified, "GB18030");

  const auto info = GetLangInfoByPath(file.string());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Lang, "zh");
  EXPECT_FALSE(GetLangInfoByPath((dir / "missing.srt").string()).has_value());
  // A directory may open as a stream, but then the first read fails; either way there is no
  // result.
  EXPECT_FALSE(GetLangInfoByPath(dir.string()).has_value());
}

}  // namespace
}  // namespace zelk::content
