// Stop words: files, texts, the compiled-in list and single words.
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace zelk::vesk {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr std::size_t kMaxStopLine = 64 * 1024;

std::string_view TrimSpace(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::vector<std::string_view> SplitAt(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    std::size_t p = s.find(sep, at);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(at));
      return out;
    }
    out.push_back(s.substr(at, p - at));
    at = p + sep.size();
  }
}

}  // namespace

Status Segmenter::LoadStop(std::optional<std::string_view> files) {
  if (!StopWordMap) StopWordMap.emplace();
  std::vector<std::string> paths;
  if (!files) {
    paths.push_back(BaseDir() + "/dict/zh/stop_word.txt");
  } else {
    for (std::string_view name : SplitAt(*files, ", ")) paths.emplace_back(name);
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
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) StopWordMap->insert(line);
    }
  }
  return {};
}

Status Segmenter::LoadStopStr(std::string_view text) {
  if (!StopWordMap) StopWordMap.emplace();
  for (std::string_view line : SplitAt(text, "\n")) {
    std::string_view w = TrimSpace(line);
    if (!w.empty()) StopWordMap->emplace(w);
  }
  return {};
}

Status Segmenter::LoadStopEmbed(std::optional<std::string_view> arg) {
  if (!arg) return LoadStopStr(Lists->stop);
  if (arg->find(", ") == std::string_view::npos) return LoadStopStr(*arg);
  std::vector<std::string_view> parts = SplitAt(*arg, ", ");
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
  if (StopWordMap) StopWordMap->erase(std::string(word));
}

bool Segmenter::IsStop(std::string_view word) const {
  return StopWordMap && StopWordMap->contains(std::string(word));
}

}  // namespace zelk::vesk
