/*
 * Puts argument checks and result codes in front of the index manager. Most operations run in one
 * order: answer 3 when no directory is set, answer 2 for a bad argument, call indexmgr, and turn
 * its error into -1 with the error's text. The current directory is held by indexmgr, so these
 * functions share no state of their own. SetMediaIndexDir differs: it queues the switch on the
 * worker pool and returns, so a call made right after it may still meet the earlier directory.
 */
#include "infra/zelk-media-search/zelkmediasearch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "infra/workerpool/pool.h"
#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "infra/zlog/zlog.h"
#include "zelk-search/zelk-vesk/hmm/utf8.h"

namespace zelk::zelkmediasearch {
namespace {

constexpr int kOK = 0;
constexpr int kBadArgument = 2;
constexpr int kNoDirectory = 3;
constexpr int kFailed = -1;

Result Success() {
  return {"success", kOK, nullptr};
}
Result NoDirectory() {
  return {"empty index directory", kNoDirectory, nullptr};
}
bool NoIndexDir() {
  return indexmgr::MediaIndexDir().empty();
}

// Lexical clean-up of a slash-separated path: no empty or "." elements,
// ".." resolved, no trailing slash.
std::string CleanPath(std::string_view path) {
  // Nothing lies above "/", so a rooted path drops a ".." it cannot resolve while a relative one
  // keeps it: "/../a" gives "/a", but "a/../../b" gives "../b".
  const bool rooted = !path.empty() && path.front() == '/';
  // These are views into path; text is copied only when the parts are joined.
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Only a relative path can end up empty here, as "a/.." does; a rooted one keeps its "/".
  return out.empty() ? "." : out;
}

// Joins a relative path to the working directory before cleaning it. The only failure is getcwd's,
// for example when the directory's name does not fit the buffer.
Expected<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Fail(std::string("getwd: ") + std::strerror(errno));
  // Cuts the buffer at the terminator; the zero bytes behind it would otherwise become part of the
  // path.
  cwd.resize(std::strlen(cwd.c_str()));
  return CleanPath(cwd + "/" + path);
}

// Trims both ends by code point rather than by byte, so wide blanks such as U+3000 go as well as
// ASCII ones. Blanks inside the text stay.
std::string TrimSpace(std::string_view s) {
  auto space = [](char32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    auto r = hmm::DecodeRune(s, begin);
    if (!space(r.cp)) break;
    begin += r.len;
  }
  while (end > begin) {
    // Walks back over continuation bytes (10xxxxxx) to the lead byte, so that a three-byte blank
    // such as E3 80 80 is decoded whole.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!space(hmm::DecodeRune(s, start).cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

void to_json(nlohmann::json& j, const Result& r) {
  j = {{"msg", r.Msg}, {"code", r.Code}, {"data", r.Data}};
}

Result SetMediaIndexDir(const std::string& path) {
  if (path.empty()) return {"empty path", kBadArgument, nullptr};
  zlog::Debug("SetMediaIndexDir body: {}", path);
  auto abs = AbsolutePath(path);
  if (!abs) return {abs.error().Text(), kBadArgument, nullptr};
  // A path in another spelling is refused, not corrected: "/a/" cleans to "/a", differs from the
  // input and gets code 2.
  if (*abs != path) return {"path must be absolute and clean: " + path, kBadArgument, nullptr};
  // Plain string comparison is enough because the check above admits one spelling only.
  if (path == indexmgr::MediaIndexDir()) return Success();
  // The task may run after the caller's string is gone, so it captures a copy of path.
  workerpool::WorkerPool().Submit([path] { indexmgr::SetMediaIndexDirWithReload(path); });
  return Success();
}

Result AddMediaIndex(const MediaItem& document) {
  if (NoIndexDir()) return NoDirectory();
  zlog::Debug("AddMediaIndexV1 body: {}", nlohmann::json(document).dump());
  if (document.ID.empty()) return {"empty media id", kBadArgument, nullptr};
  if (auto s = indexmgr::AddMediaIndexV1(document.ID, document); !s) return {s.error().Text(), kFailed, nullptr};
  zlog::Debug("AddMediaIndexV1 media.ID: {}, repose: code=0", document.ID);
  return Success();
}

Result AddMediaIndexBatch(const std::vector<MediaItem>& documents) {
  if (NoIndexDir()) return NoDirectory();
  if (documents.empty()) return Success();
  zlog::Debug("AddMediaIndexBatch count: {}", documents.size());
  std::vector<indexmgr::BatchMediaIndex> entries;
  entries.reserve(documents.size());
  for (const auto& d : documents) {
    if (d.ID.empty()) {
      zlog::Warn("Skipping item with empty ID");
      continue;
    }
    entries.push_back({d.ID, d});
  }
  // A batch in which no document has an id succeeds like an empty one: Data stays null and the
  // index is not touched.
  if (entries.empty()) return Success();
  if (auto s = indexmgr::AddMediaIndexBatch(entries); !s) return {s.error().Text(), kFailed, nullptr};
  zlog::Debug("AddMediaIndexBatch success: {} items", entries.size());
  Result r = Success();
  // Counts the entries sent, so three documents of which one lacks an id give 2, and two with the
  // same id count twice.
  r.Data = {{"indexed", entries.size()}};
  return r;
}

Result DelMediaIndex(const std::string& id) {
  if (NoIndexDir()) return NoDirectory();
  zlog::Debug("DelMediaIndexV1 body: {}", id);
  if (id.empty()) return {"empty media id", kBadArgument, nullptr};
  if (auto s = indexmgr::DelMediaIndexV1(id); !s) return {s.error().Text(), kFailed, nullptr};
  zlog::Debug("DelMediaIndexV1 mediaID: {}, repose: code=0", id);
  return Success();
}

Result DelMediaAll() {
  if (NoIndexDir()) return NoDirectory();
  zlog::Debug("DelMediaAllV1...");
  if (auto s = indexmgr::DelMediaAllV1(); !s) return {s.error().Text(), kFailed, nullptr};
  zlog::Debug("DelMediaAllV1 repose: code=0");
  return Success();
}

// Unlike the other calls this gives no reason: false covers both a missing directory and an index
// that is not ready.
bool IndexReady() {
  return !NoIndexDir() && indexmgr::IndexReady();
}

Result BeginRebuild() {
  if (NoIndexDir()) return NoDirectory();
  if (auto s = indexmgr::BeginRebuild(); !s) return {s.error().Text(), kFailed, nullptr};
  return Success();
}

Result EndRebuild(bool completed) {
  if (NoIndexDir()) return NoDirectory();
  if (auto s = indexmgr::EndRebuild(completed); !s) return {s.error().Text(), kFailed, nullptr};
  return Success();
}

// Makes only the answers for a missing directory and a blank text itself; any other code and
// message come from the index manager unchanged. The item is a copy, so trimming does not reach
// the caller's.
SearchResult SearchMedia(SearchItem item) {
  SearchResult out;
  if (NoIndexDir()) {
    out.Code = kNoDirectory;
    out.Msg = "empty index directory";
    return out;
  }
  item.Text = TrimSpace(item.Text);
  if (item.Text.empty()) {
    out.Code = kBadArgument;
    out.Msg = "empty search text";
    return out;
  }
  // No answer shows highlighted fragments, and marking every hit's stored fields is the larger part of a search.
  // Nor does one show the count: counting every match of a short text costs more than finding the page.
  out = indexmgr::SearchMediaV1(item.Text, item.Size, item.From, item.Matches, false, false);
  // The JSON texts would be built before Debug could drop them, so the level is asked first.
  if (zlog::Logger::Default().Enabled(zlog::Level::Debug)) {
    zlog::Debug("SearchMediaV1 body: {} repose: {}", nlohmann::json(item).dump(), nlohmann::json(out).dump());
  }
  return out;
}

}  // namespace zelk::zelkmediasearch
