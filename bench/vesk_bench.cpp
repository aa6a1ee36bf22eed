// own-main: prints the segmenter's throughput in MB/s, one figure per line.
//
// The text is about 1.5 MB of Chinese titles and synopses with some Latin
// letters and numbers, as indexed and searched. Each mode runs over the whole
// text several times on one thread; the best run counts. Time is the thread's
// CPU time, so that other load on the machine does not distort the figure.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace {

using zelk::vesk::Segmenter;

const std::vector<std::string>& Sentences() {
  static const std::vector<std::string> all = {
      "权力的游戏第八季：七大王国的贵族家族为争夺铁王座展开了一场残酷的战争。",
      "流浪地球讲述了太阳即将毁灭，人类在地球表面建造出巨大的推进器，寻找新家园的故事。",
      "复仇者联盟4：终局之战，灭霸消灭了宇宙一半的生命之后，幸存的英雄们决定再次集结。",
      "我爱北京天安门，天安门上太阳升。",
      "中华人民共和国成立七十周年纪录片，回顾了新中国在经济、科技和文化方面的发展。",
      "Game of Thrones 第1季 第10集 1080p 蓝光版本，时长 57 分钟，评分 9.3 分。",
      "这部电视剧改编自同名小说，讲述了一个普通家庭在时代变迁中的悲欢离合。",
      "哪吒之魔童降世：天地灵气孕育出一颗能量巨大的混元珠，元始天尊将其提炼成灵珠和魔丸。",
  };
  return all;
}

// About 1.5 MB made of the sentences above, and the same bytes one sentence each.
std::string MakeText(std::vector<std::string>& pieces) {
  std::string text;
  for (std::size_t i = 0; text.size() < 1536 * 1024; ++i) {
    pieces.push_back(Sentences()[i % Sentences().size()]);
    text += pieces.back();
  }
  return text;
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double MBps(const std::string& text, const std::function<std::size_t(const std::string&)>& run) {
  double best = 0;
  std::size_t sink = 0;
  for (int i = 0; i < 5; ++i) {
    double t0 = CpuSeconds();
    sink += run(text);
    double dt = CpuSeconds() - t0;
    best = std::max(best, static_cast<double>(text.size()) / 1e6 / dt);
  }
  if (sink == 0) std::puts("no pieces?");
  return best;
}

// Two ways to feed the same bytes: as one 1.5 MB text, and one sentence
// (a title or synopsis) per call, as the index tokenizer does.
void Report(const char* dict, const Segmenter& s, const std::string& text, const std::vector<std::string>& sentences) {
  using Cutter = std::function<std::size_t(std::string_view)>;
  const std::pair<const char*, Cutter> modes[] = {
      {"default cut Cut(text)", [&](std::string_view t) { return s.Cut(t).size(); }},
      {"hmm cut Cut(text, true)", [&](std::string_view t) { return s.Cut(t, true).size(); }},
      {"search cut CutSearch(text, true) [index mode search-hmm]",
       [&](std::string_view t) { return s.CutSearch(t, true).size(); }},
      {"search cut CutSearch(text)", [&](std::string_view t) { return s.CutSearch(t).size(); }},
  };
  for (const auto& [name, cut] : modes) {
    double whole = MBps(text, [&](const std::string& t) { return cut(t); });
    double each = MBps(text, [&](const std::string&) {
      std::size_t n = 0;
      for (const auto& one : sentences) n += cut(one);
      return n;
    });
    std::printf("%s, %s: %.1f MB/s per sentence, %.1f MB/s as one text\n", dict, name, each, whole);
  }
}

}  // namespace

int main() {
  std::vector<std::string> sentences;
  const std::string text = MakeText(sentences);
  std::printf("text: %zu bytes\n", text.size());

  Segmenter empty;
  empty.SkipLog = true;
  (void)empty.LoadDictEmbed("embed");  // the index tokenizer's configuration
  Report("empty dictionary", empty, text, sentences);

  auto sample = std::filesystem::path(__FILE__).parent_path().parent_path() /
                "src/zelk-search/zelk-vesk/vesk/testdata/dict_sample.txt";
  std::ifstream in(sample);
  if (!in) {
    std::printf("sample dictionary not found at %s\n", sample.c_str());
    return 0;
  }
  Segmenter dict;
  dict.SkipLog = true;
  (void)dict.Reader(in, sample.string());
  dict.CalcToken();
  Report("sample dictionary", dict, text, sentences);
  return 0;
}
