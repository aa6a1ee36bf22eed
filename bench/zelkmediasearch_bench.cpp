// own-main: prints indexing throughput and search latency of the media index.
//
//   zelkmediasearch_bench [documents=50000] [queries per case=500]
//
// Builds an index of generated documents (three Chinese titles in four, the
// rest English) in batches of 100 through the facade, then times searches of
// the four query shapes: one character, a title with a season number, two
// words, plain text.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "infra/zelk-media-search/zelkmediasearch.h"
#include "infra/zlog/zlog.h"
#include "zelk-search/zelk-vesk/hmm/utf8.h"

namespace {

using namespace zelk;
using Clock = std::chrono::steady_clock;

const char* kHan =
    "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可她里后小么"
    "心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长知民样现分"
    "将外但身些与高意进把法此实回二理美点月明其种声全工己话儿者向情部正名定女问力机给等几很业最间新什打便位因重"
    "被走电四第门相次东政海口使教西再平真听世气信北少关并内加化由却代军产入先山五太水万市眼体别处总才场师书比住"
    "员九笑性通目华报立马命张活难神数件安表原车白应路期叫死常提感金何更反合放做系计或司利受光王果亲界及今京务制"
    "解各任至清物台象记边共风战干接它许八特觉望直服毛林题建南度统色字请交爱让认算论百吃义科怎元社术结六功指思非"
    "流浪球游戏权龙凤侠剑仙魔鬼狐妖狼虎鹰云雨雪霜星辰梦幻影声";

const char* kWords[] = {"iron",  "man",    "star",  "war",   "night", "game",  "throne", "love",  "story", "dark",
                        "light", "king",   "queen", "city",  "river", "ocean", "dream",  "ghost", "house", "road",
                        "last",  "first",  "blue",  "red",   "wild",  "lost",  "secret", "world", "time",  "fire",
                        "ice",   "winter", "summer", "moon", "sun",   "storm", "hunter", "angel", "devil", "heart"};

std::vector<std::string> HanChars() {
  std::vector<std::string> out;
  std::string_view s = kHan;
  for (std::size_t i = 0; i < s.size();) {
    auto r = hmm::DecodeRune(s, i);
    out.emplace_back(s.substr(i, r.len));
    i += r.len;
  }
  return out;
}

struct Corpus {
  std::vector<zelkmediasearch::MediaItem> docs;
  std::vector<std::string> hanTitles;  // plain Chinese titles, for queries
};

Corpus Generate(int n, std::mt19937& rng) {
  const auto han = HanChars();
  std::uniform_real_distribution<double> u(0, 1);
  // Skewed towards the front of the list, as real title characters are.
  auto pickHan = [&] { return han[static_cast<std::size_t>(std::pow(u(rng), 2.2) * han.size()) % han.size()]; };
  auto pickWord = [&] { return std::string(kWords[static_cast<std::size_t>(u(rng) * std::size(kWords))]); };
  Corpus c;
  c.docs.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    zelkmediasearch::MediaItem m;
    m.ID = "g" + std::to_string(i);
    m.Type = u(rng) < 0.5 ? "Movie" : "TV";
    if (u(rng) < 0.75) {
      int len = 2 + static_cast<int>(u(rng) * 7);
      for (int k = 0; k < len; ++k) m.Name += pickHan();
      c.hanTitles.push_back(m.Name);
      if (m.Type == "TV" && u(rng) < 0.4) m.Name += " 第" + std::to_string(1 + static_cast<int>(u(rng) * 5)) + "季";
      m.Py = {"x" + std::to_string(i % 997)};
    } else {
      int len = 1 + static_cast<int>(u(rng) * 3);
      for (int k = 0; k < len; ++k) m.Name += (k ? " " : "") + pickWord();
      if (u(rng) < 0.1) m.Name += " " + std::to_string(1 + static_cast<int>(u(rng) * 3));
    }
    for (int p = 0; p < 3; ++p) m.Persons.push_back(pickHan() + pickHan() + (u(rng) < 0.5 ? pickHan() : ""));
    if (u(rng) < 0.4) m.Alias = {pickWord() + " " + pickWord()};
    c.docs.push_back(std::move(m));
  }
  return c;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(k, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int docs = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int perCase = argc > 2 ? std::atoi(argv[2]) : 500;
  zlog::Logger::Default().SetLevel(zlog::Level::Error);

  std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-index-bench-XXXXXX").string();
  const std::string root = mkdtemp(tmpl.data());
  indexmgr::DictInit = false;
  indexmgr::Init(root + "/index");

  std::mt19937 rng(20261214);
  Corpus corpus = Generate(docs, rng);

  auto t0 = Clock::now();
  for (std::size_t at = 0; at < corpus.docs.size(); at += 100) {
    std::vector<zelkmediasearch::MediaItem> batch(
        corpus.docs.begin() + static_cast<long>(at),
        corpus.docs.begin() + static_cast<long>(std::min(at + 100, corpus.docs.size())));
    auto r = zelkmediasearch::AddMediaIndexBatch(batch);
    if (r.Code != 0) {
      std::fprintf(stderr, "batch failed: %s\n", r.Msg.c_str());
      return 1;
    }
  }
  const double indexSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("documents %d\n", docs);
  std::printf("indexing documents/s %.0f (batches of 100, %.1f s)\n", docs / indexSeconds, indexSeconds);

  const auto han = HanChars();
  std::uniform_int_distribution<std::size_t> pick(0, corpus.hanTitles.size() - 1);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  auto substring = [&](const std::string& title, std::size_t chars) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < title.size(); i += hmm::DecodeRune(title, i).len) at.push_back(i);
    at.push_back(title.size());
    std::size_t n = at.size() - 1;
    chars = std::min(chars, n);
    std::size_t start = std::uniform_int_distribution<std::size_t>(0, n - chars)(rng);
    return title.substr(at[start], at[start + chars] - at[start]);
  };
  struct Shape {
    const char* name;
    std::function<std::string()> make;
  } shapes[] = {
      {"A one character", [&] { return rng() % 5 == 0 ? std::string(1, static_cast<char>('a' + rng() % 26))
                                                      : han[rng() % 200]; }},
      {"B title with season", [&] { return substring(corpus.hanTitles[pick(rng)], 2 + rng() % 3) + " 第" +
                                           std::to_string(1 + rng() % 5) + "季"; }},
      {"C two words", [&] { return std::string(kWords[word(rng)]) + " " + kWords[word(rng)]; }},
      {"D plain text", [&] {
         switch (rng() % 3) {
           case 0: return substring(corpus.hanTitles[pick(rng)], 2 + rng() % 3);
           case 1: return std::string(kWords[word(rng)]);
           default: return "g" + std::to_string(rng() % static_cast<unsigned>(docs));
         }
       }},
  };
  std::vector<double> all;
  for (auto& shape : shapes) {
    std::vector<std::string> queries;
    for (int i = 0; i < perCase; ++i) queries.push_back(shape.make());
    for (int i = 0; i < 20; ++i) (void)zelkmediasearch::SearchMedia({queries[i % queries.size()], 10, 0, {}});
    std::vector<double> ms;
    std::uint64_t hits = 0;
    for (const auto& q : queries) {
      auto s = Clock::now();
      auto r = zelkmediasearch::SearchMedia({q, 10, 0, {}});
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      hits += r.Total;
      if (r.Code != 0) std::fprintf(stderr, "search '%s' failed: %s\n", q.c_str(), r.Msg.c_str());
    }
    all.insert(all.end(), ms.begin(), ms.end());
    std::printf("search %-20s median ms %.3f  p99 ms %.3f  mean total hits %.0f\n", shape.name, Percentile(ms, 0.5),
                Percentile(ms, 0.99), static_cast<double>(hits) / static_cast<double>(queries.size()));
  }
  std::printf("search all cases      median ms %.3f  p99 ms %.3f\n", Percentile(all, 0.5), Percentile(all, 0.99));

  indexmgr::Init("");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
