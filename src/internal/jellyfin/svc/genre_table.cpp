#include "internal/jellyfin/svc/genre_table.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "infra/jsonx/jsonx.h"
#include "infra/zlog/zlog.h"
#include "internal/storage/server_row.h"

namespace zelk::svc {
namespace {

using GenreMap = std::map<std::int64_t, std::string>;

// One entry of the genre file.
struct JfGenreEntry {
  std::string Name{};
  std::int64_t ZelkId = 0;
};
void ReadJson(jsonx::Reader& r, JfGenreEntry& g) {
  r.Field("name", g.Name).Field("zelk_id", g.ZelkId);
}

struct JfGenreState {
  std::mutex mu;  // guards both fields
  std::string lan = "zh-CN";
  std::shared_ptr<const GenreMap> table = std::make_shared<const GenreMap>();
};

JfGenreState& JfGenres() {
  static JfGenreState state;
  return state;
}

bool JfPlainLanguageTag(std::string_view lan) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto alnum = [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); };
  std::size_t i = 0;
  while (i < lan.size() && alpha(lan[i])) ++i;
  if (i < 2 || i > 3) return false;
  if (i == lan.size()) return true;
  if (lan[i] != '-') return false;
  const std::size_t rest = lan.size() - i - 1;
  if (rest < 2 || rest > 8) return false;
  for (std::size_t k = i + 1; k < lan.size(); ++k)
    if (!alnum(lan[k])) return false;
  return true;
}

}  // namespace

std::string ServerLan() {
  auto& s = JfGenres();
  std::lock_guard lock(s.mu);
  return s.lan;
}

std::filesystem::path GenreFilePath(const std::filesystem::path& workDir, std::string_view lan) {
  const std::string tag = JfPlainLanguageTag(lan) ? std::string(lan) : std::string("zh-CN");
  return workDir / "json" / "tag" / ("genres?lan=" + tag + ".json");
}

void Init(const std::filesystem::path& workDir) {
  std::string lan = "zh-CN";
  if (auto server = storage::GetMediaServer()) lan = server->Lan;
  {
    auto& s = JfGenres();
    std::lock_guard lock(s.mu);
    s.lan = lan;
  }

  const auto path = GenreFilePath(workDir, lan);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    zlog::Error("open genre.json failed {}", path.string());
    return;
  }
  auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    zlog::Error("decode genre.json failed {}", path.string());
    return;
  }
  std::vector<JfGenreEntry> genres;
  if (auto st = jsonx::Decode(doc, genres); !st) {
    zlog::Error("decode genre.json failed {}", st.error().Text());
    return;
  }
  auto table = std::make_shared<GenreMap>();
  for (auto& g : genres) (*table)[g.ZelkId] = std::move(g.Name);  // a later duplicate wins
  auto& s = JfGenres();
  std::lock_guard lock(s.mu);
  s.table = std::move(table);
}

std::optional<std::string> GenreName(std::int64_t id) {
  std::shared_ptr<const GenreMap> table;
  {
    auto& s = JfGenres();
    std::lock_guard lock(s.mu);
    table = s.table;
  }
  auto it = table->find(id);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

}  // namespace zelk::svc
