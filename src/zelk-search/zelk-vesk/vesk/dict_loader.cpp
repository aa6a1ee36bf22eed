// Dictionary loaders: compiled-in lists, dictionary texts, maps and files.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infra/zlog/zlog.h"
#include "zelk-search/zelk-vesk/vesk/segment_words.h"
#include "zelk-search/zelk-vesk/vesk/segmenter.h"
#include "zelk-search/zelk-vesk/vesk/text_split.h"

namespace zelk::vesk {
namespace {

// Reads a number as a decimal floating-point reader would: 0 for text that
// is not a number, infinity for a number too large. NaN is refused (0) so
// that it can never poison the dictionary's total.
double ParseFreq(std::string_view text) {
  // strtod would skip leading white space, so it is refused here beforehand.
  if (text.empty() || kSpace.find(text.front()) != std::string_view::npos) return 0;
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The whole text must be used up: "12x" gives 0, while "+7.5" gives 7.5 and "1e999" infinity.
  if (end != s.c_str() + s.size() || std::isnan(v)) return 0;
  return v;
}

// A custom separator counts only with a space after it: "," becomes ", ", so "天津, 30, ns" has
// three fields but "天津,30" has one.
std::string SepOf(const std::string& dictSep) {
  return dictSep.empty() ? " " : dictSep + " ";
}

}  // namespace

std::string Segmenter::GetCurrentFilePath() const {
  // Without DictPath the segmenter's own files live under the installed data
  // folder; B is the "data" folder beside this reference.
  return DictPath.empty() ? std::string("/usr/share/zelk-media/segmenter/vesk") : DictPath;
}

// Replaces the last path component with "data": "/opt/seg/ref.go" gives "/opt/seg/data". A name
// without a slash gives "./data".
std::string Segmenter::BaseDir() const {
  std::string ref = GetCurrentFilePath();
  auto slash = ref.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : ref.substr(0, slash);
  return dir + "/data";
}

std::vector<std::string> Segmenter::GetIdfPath(std::vector<std::string> paths) const {
  paths.push_back(BaseDir() + "/dict/zh/idf.txt");
  return paths;
}

// Turns a field count and a frequency text into the frequency to store. The loaders take 0 to mean
// that the entry is dropped.
double Segmenter::Size(int size, std::string_view word, std::string_view freqText) const {
  if (size == 0) return 0;
  if (size == 1) {
    if (!LoadNoFreq) return 0;
    // A word without a frequency gets the configured default text, which then passes the same
    // checks as one read from a file.
    freqText = TextFreq;
  }
  double freq = ParseFreq(freqText);
  // Tested before the one-character rule, so a rare single character is dropped rather than raised
  // to 2.
  if (freq < MinTokenFreq) return 0;
  // RuneOffsets returns one offset more than there are characters.
  if (RuneOffsets(word).size() == 2) return 2;  // a word of one character
  return freq;
}

Status Segmenter::LoadDictStr(std::string_view dict) {
  if (!Dict) {
    Dict = std::make_shared<Dictionary>();
    Init();
  }
  // Standard output belongs to whoever started the server; the log keeps the
  // record of what the segmenter loaded.
  zlog::Info("zelk LoadDictStr init");
  const std::string sep = SepOf(DictSep);
  // A blank line still yields one empty field, so parts[0] exists. Without LoadNoFreq, Size
  // returns 0 for it and the line is passed over.
  for (std::string_view line : Split(dict, "\n")) {
    std::vector<std::string_view> parts = Split(line, sep);
    std::string_view word = TrimSpace(parts[0]);
    std::string_view freqText = parts.size() > 1 ? TrimSpace(parts[1]) : std::string_view{};
    double freq = Size(static_cast<int>(parts.size()), word, freqText);
    if (freq == 0) continue;
    std::string_view pos = parts.size() > 2 ? TrimSpace(parts[2]) : std::string_view{};
    (void)AddToken(word, freq, pos);  // a refused entry (the empty word) is skipped
  }
  CalcToken();
  return {};
}

// Loads a built-in list for each selector that is followed by a comma. The result tells
// LoadDictEmbed whether a selector was found; err keeps the status of the last load. "zh_s," does
// not also match "zh,", because an underscore follows its "zh".
int Segmenter::loadZhST(std::string_view d, Status& err) {
  int loaded = 0;
  if (d.find("zh,") != std::string_view::npos) {
    // The simplified list comes first, so its entry wins for a word in both. It must end with a
    // line feed, or its last line would run into the first traditional one.
    err = LoadDictStr(std::string(Lists->zhS) + std::string(Lists->zhT));
    loaded = 1;
  }
  if (d.find("zh_s,") != std::string_view::npos) {
    err = LoadDictStr(Lists->zhS);
    loaded = 1;
  }
  if (d.find("zh_t,") != std::string_view::npos) {
    err = LoadDictStr(Lists->zhT);
    loaded = 1;
  }
  return loaded;
}

Status Segmenter::LoadDictEmbed(std::optional<std::string_view> dict) {
  if (!dict) return LoadDictStr(std::string(Lists->zhS) + std::string(Lists->zhT));
  std::string_view d = *dict;
  if (d == "ja") return LoadDictStr(Lists->ja);
  if (d == "zh") return LoadDictStr(std::string(Lists->zhS) + std::string(Lists->zhT));
  if (d == "zh_s") return LoadDictStr(Lists->zhS);
  if (d == "zh_t") return LoadDictStr(Lists->zhT);
  // Anything without ", " is dictionary text itself. With "," as field separator, ", " divides
  // fields, so the text must not be split into parts here.
  if (d.find(", ") == std::string_view::npos || DictSep == ",") return LoadDictStr(d);
  std::vector<std::string_view> parts = Split(d, ", ");
  Status err;
  // When a selector was loaded, the first part is its name and is skipped: "zh, 测试 5 n" leaves "测试
  // 5 n" to load as text.
  std::size_t from = loadZhST(d, err) != 0 ? 1 : 0;
  for (std::size_t i = from; i < parts.size(); ++i) err = LoadDictStr(parts[i]);
  return err;
}

Status Segmenter::LoadDictMap(const std::vector<std::map<std::string, std::string>>& maps) {
  if (!Dict) {
    Dict = std::make_shared<Dictionary>();
    Init();
  }
  for (const auto& m : maps) {
    auto get = [&](const char* key) {
      auto it = m.find(key);
      return it == m.end() ? std::string_view{} : std::string_view(it->second);
    };
    // The number of keys stands in for the field count, so a map holding just "text" is treated
    // like a line without a frequency.
    double freq = Size(static_cast<int>(m.size()), get("text"), get("freq"));
    if (freq != 0) (void)AddToken(get("text"), freq, get("pos"));
  }
  CalcToken();
  return {};
}

std::vector<std::string> DictPaths(std::string_view base, std::string_view names) {
  std::vector<std::string> out;
  if (names == "en") return out;
  const std::string b(base);
  const std::string s = b + "/dict/zh/s_1.txt", t = b + "/dict/zh/t_1.txt", jp = b + "/dict/jp/dict.txt";
  std::string chosen;  // carries over to a name that chooses nothing
  // One ", " anywhere makes it the separator for the whole string, so "a, b,c" names "a" and
  // "b,c".
  for (std::string_view name : Split(names, names.find(", ") != std::string_view::npos ? ", " : ",")) {
    if (name == "ja" || name == "jp") {
      chosen = jp;
    } else if (name == "zh") {
      // The traditional path is added at once and the simplified one by the shared push below,
      // which fixes their order.
      out.push_back(t);
      chosen = s;
    } else if (name == "zh_s") {
      chosen = s;
    } else if (name == "zh_t") {
      chosen = t;
    } else if (name != "en" && name != "ko" && name != "ti") {
      chosen = std::string(name);
    }
    // An empty name, as after a trailing comma, adds no path.
    if (!chosen.empty() && chosen != " ") out.push_back(chosen);
  }
  return out;
}

Status Segmenter::LoadDict(std::optional<std::string_view> files) {
  // The first call starts a new dictionary, replacing one set earlier while Load was false; later
  // calls add to what is there.
  if (!Load) {
    Dict = std::make_shared<Dictionary>();
    Load = true;
    Init();
  }
  const std::string base = BaseDir();
  if (files) {
    std::vector<std::string> paths = DictPaths(base, *files);
    if (!SkipLog) LogInfo(fmt::format("Dict files path: [{}]", fmt::join(paths, " ")));
    if (paths.empty()) LogInfo("Warning: dict files is nil.");
    for (const std::string& p : paths) {
      // The first unreadable file ends the load before CalcToken, but entries already added stay.
      if (Status st = Read(p); !st) return st;
    }
  } else {
    // Simplified is read first here, whereas the name "zh" reads traditional first. The order
    // decides which entry a word found in both files keeps.
    for (const char* p : {"/dict/zh/s_1.txt", "/dict/zh/t_1.txt"}) {
      if (Status st = Read(base + p); !st) return st;
    }
  }
  CalcToken();
  if (!SkipLog) LogInfo("Vesk dictionary loaded finished.");
  return {};
}

Status Segmenter::Read(const std::string& path) {
  if (!SkipLog) LogInfo(fmt::format("Load the vesk dictionary: \"{}\" ", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The error text is built before logging, since the logging call could change errno.
    std::string err = fmt::format("open {}: {}", path, std::strerror(errno));
    LogInfo(fmt::format("Could not load dictionaries: \"{}\", {} \n", path, err));
    return Fail(err);
  }
  return Reader(in, path);
}

// Reads one line and splits it into at most three used fields. Frequency and part of speech are
// trimmed; the word is left as it was read.
ReadNResult ReadN(std::istream& in, std::string_view sep) {
  ReadNResult r;
  std::string line;
  if (!std::getline(in, line)) {
    r.eof = true;
    return r;
  }
  if (in.eof()) {
    r.eof = true;  // the last line had no line feed
  } else {
    // With its line feed put back, a blank line yields the word "\n", which Reader can tell from
    // the end of the input, where the word is empty.
    line.push_back('\n');
  }
  const std::string delim = std::string(sep) + " ";
  std::vector<std::string_view> parts = Split(line, delim);
  r.size = static_cast<int>(parts.size());
  r.word = std::string(parts[0]);
  if (parts.size() > 1) r.freq = std::string(TrimSpace(parts[1]));
  if (parts.size() > 2) r.pos = std::string(TrimSpace(parts[2]));
  return r;
}

// Adds entries line by line until the input ends. Lines with missing fields do not make it fail;
// Size decides whether they are stored.
Status Segmenter::Reader(std::istream& in, std::string_view fileName) {
  if (!Dict) {
    Dict = std::make_shared<Dictionary>();
    Init();
  }
  for (int lineNo = 1;; ++lineNo) {
    int size = 0;
    std::string word, freqText, pos, err;
    if (DictSep.empty()) {
      std::string line;
      if (!std::getline(in, line)) return {};
      std::vector<std::string_view> fields;
      std::string_view rest = line;
      while (true) {
        auto b = rest.find_first_not_of(kSpace);
        if (b == std::string_view::npos) break;
        auto e = rest.find_first_of(kSpace, b);
        fields.push_back(rest.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
        if (e == std::string_view::npos) break;
        rest = rest.substr(e);
      }
      // Fields past the third are ignored.
      size = static_cast<int>(std::min<std::size_t>(fields.size(), 3));
      if (size > 0) word = fields[0];
      if (size > 1) freqText = fields[1];
      if (size > 2) pos = fields[2];
      if (size < 3) err = "unexpected newline";
    } else {
      ReadNResult r = ReadN(in, DictSep);
      // Both tests are needed: a last line without a line feed reports eof and still carries a
      // word.
      if (r.eof && r.word.empty()) return {};
      size = r.size;
      word = std::move(r.word);
      freqText = std::move(r.freq);
      pos = std::move(r.pos);
      if (r.eof) err = "EOF";
    }
    // err affects logging alone. "上海 50" sets it for lack of a third field, yet goes on to Size
    // and is stored with 50.
    if (!err.empty()) {
      if (size == 0) {
        LogInfo(fmt::format("File '{}' line \"{}\" is empty, read error: {}, skip", fileName, lineNo, err));
      } else if (MoreLog) {
        LogInfo(fmt::format("File '{}' line \"{}\" read error: {}, skip", fileName, lineNo, err));
      }
    }
    double freq = Size(size, word, freqText);
    if (freq != 0) (void)AddToken(word, freq, size == 2 ? std::string_view{} : std::string_view(pos));
  }
}

}  // namespace zelk::vesk
