#include "internal/jellyfin/svc/genre_table.h"

#include <chrono>
#include <mutex>

#include "infra/clock/clock.h"
#include "internal/jellyfin/svc/caches.h"
#include "internal/pkg/clouditem/clouditem.h"
#include "internal/storage/server_row.h"

namespace zelk::svc {
namespace {

// How long a table read is used before the metadata service's table (cached
// there) is asked again; an empty one too, so an unreachable service is not
// asked for every page.
constexpr std::chrono::seconds kGenreTableLifetime{60};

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

std::string JfServerRowLan() {
  auto server = storage::GetMediaServer();
  return server && !server->Lan.empty() ? server->Lan : std::string("zh-CN");
}

}  // namespace

std::string ServerLan() {
  auto& s = BoundCaches().Genres();
  std::lock_guard lock(s.mu);
  return s.lan;
}

std::string GenreLanguage(std::string_view lan) {
  return JfPlainLanguageTag(lan) ? std::string(lan) : std::string("zh-CN");
}

void Init() {
  std::string lan = JfServerRowLan();
  auto& s = BoundCaches().Genres();
  std::lock_guard lock(s.mu);
  s.lan = std::move(lan);
  s.table.reset();
}

std::shared_ptr<const GenreNames> GenreTable() {
  auto& s = BoundCaches().Genres();
  const auto now = clock::Default().Now();
  {
    std::lock_guard lock(s.mu);
    if (s.table && now - s.read < kGenreTableLifetime) return s.table;
  }
  // Read without the lock: the service may take its time. Two readers that
  // meet here both read; the later one's table stays.
  std::string lan = JfServerRowLan();
  auto table = std::make_shared<GenreNames>();
  for (auto& g : clouditem::RequestGenres(GenreLanguage(lan))) (*table)[g.zelk_id] = std::move(g.name);
  std::lock_guard lock(s.mu);
  s.lan = std::move(lan);
  s.table = std::move(table);
  s.read = now;
  return s.table;
}

std::optional<std::string> GenreName(std::int64_t id) {
  const auto table = GenreTable();
  auto it = table->find(id);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

}  // namespace zelk::svc
