// Stop words: files, texts, the compiled-in list and single words.
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "zelk-search/zelk-vesk/vesk/segmenter.h"
#include "zelk-search/zelk-vesk/vesk/text_split.h"

namespace zelk::vesk {
namespace {

constexpr std::size_t kMaxStopLine = 64 * 1024;



}  // namespace

// Without an argument the default file is read; otherwise the names are split on a comma followed
// by a space, so "a.txt,b.txt" is one path. "zh" stands for a bundled file in first place only;
// anywhere else it is opened as a path. The first file that cannot be opened ends the call, and
// words taken from earlier files stay in the set.
Status Segmenter::LoadStop(std::optional<std::string_view> files) {
  if (!StopWordMap) StopWordMap.emplace();
  std::vector<std::string> paths;
  if (!files) {
    paths.push_back(BaseDir() + "/dict/zh/stop_word.txt");
  } else {
    for (std::string_view name : Split(*files, ", ")) paths.emplace_back(name);
    if (!paths.empty() && paths[0] == "zh") paths[0] = BaseDir() + "/dict/zh/stop_tokens.txt";
  }
  for (const std::string& path : paths) {
    if (!SkipLog) LogInfo(fmt::format("Load the stop word dictionary: \"{}\" ", path));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::string err = fmt::format("open {}: {}", path, std::strerror(errno));
      LogInfo(fmt::format("Could not load dictionaries: \"{}\", {} \n", path, err));
      return Fail(err);
    }
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() >= kMaxStopLine) break;  // an overlong line ends this file
      // CRLF files leave a carriage return here, and a word stored with it would not match a
      // token. Other white space stays part of the word, unlike in LoadStopStr.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) StopWordMap->insert(line);
    }
  }
  return {};
}

Status Segmenter::LoadStopStr(std::string_view text) {
  if (!StopWordMap) StopWordMap.emplace();
  for (std::string_view line : Split(text, "\n")) {
    std::string_view w = TrimSpace(line);
    if (!w.empty()) StopWordMap->emplace(w);
  }
  return {};
}

Status Segmenter::LoadStopEmbed(std::optional<std::string_view> arg) {
  if (!arg) return LoadStopStr(Lists->stop);
  // Text without a comma-space pair is taken whole as a list with one word per line.
  if (arg->find(", ") == std::string_view::npos) return LoadStopStr(*arg);
  std::vector<std::string_view> parts = Split(*arg, ", ");
  Status err;
  std::size_t from = 0;
  if (arg->find("zh,") != std::string_view::npos) {
    err = LoadStopStr(Lists->stop);
    from = 1;
  }
  for (std::size_t i = from; i < parts.size(); ++i) err = LoadStopStr(parts[i]);
  return err;
}

void Segmenter::AddStopArr(const std::vector<std::string>& words) {
  if (!StopWordMap) StopWordMap.emplace();
  for (const auto& w : words) StopWordMap->insert(w);
}

void Segmenter::AddStop(std::string_view word) {
  if (!StopWordMap) StopWordMap.emplace();
  StopWordMap->emplace(word);
}

void Segmenter::RemoveStop(std::string_view word) {
  // No set exists before the first load or add, and then there is nothing to remove.
  if (StopWordMap) StopWordMap->erase(std::string(word));
}

// Compares whole words byte for byte; before any load or add, no word is a stop word.
bool Segmenter::IsStop(std::string_view word) const {
  return StopWordMap && StopWordMap->contains(std::string(word));
}

}  // namespace zelk::vesk
