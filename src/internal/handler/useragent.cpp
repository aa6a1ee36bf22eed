/*
 * Holds two lists of User-Agent words: both start from built-in entries, and an optional JSON file
 * of the root folder can extend the white one. The file is read and checked as a whole before the
 * list is touched, so a partly valid file changes nothing.
 */
#include "internal/handler/useragent.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "infra/textx/textx.h"
#include "infra/zlog/zlog.h"

namespace zelk::handler {
namespace {

std::string Normalise(std::string_view s) {
  return textx::AsciiLower(textx::TrimAscii(s));
}

}  // namespace

UserAgentLists::UserAgentLists()
    : white_{"dart", "dalvik", "openharmony", "ios", "tvos", "cfnetwork", "darwin"}, black_{"chrome", "safari"} {}

void UserAgentLists::MergeWhiteList(const std::string& rootDir) {
  const std::string path = (std::filesystem::path(rootDir) / "ua.json").string();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    zlog::Info("User-Agent whitelist file not found: {}, using default list", path);
    return;
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) {
    zlog::Error("Failed to read User-Agent whitelist file: {}, error: {}", path, "read failed");
    return;
  }
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value. A
  // single entry that is not a string rejects the whole list.
  nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array() ||
      !std::all_of(parsed.begin(), parsed.end(), [](const auto& v) { return v.is_string(); })) {
    zlog::Error("Failed to parse User-Agent whitelist JSON: {}", "not a list of texts");
    return;
  }
  // The set removes duplicates and leaves the list sorted, so the built-in order is gone after a
  // merge. An entry " Dart " becomes "dart" and falls together with the built-in one.
  std::set<std::string> merged(white_.begin(), white_.end());
  for (const auto& v : parsed) {
    if (std::string entry = Normalise(v.get<std::string>()); !entry.empty()) merged.insert(entry);
  }
  white_.assign(merged.begin(), merged.end());
  zlog::Info("User-Agent whitelist merged from {}, final list: [{}]", path,
             textx::JoinSkippingLeadingEmpty(white_, " "));
}

}  // namespace zelk::handler
