// The server language and the genre table of the Jellyfin answers: catalogue
// genre ids (the zelk_id of a genre) to display names in the server's
// language, from the metadata service's genre table as the application API
// reads it (its cache, its last good table, its fallback file).
//
// The state lives in the bound caches (caches.h). Init runs during start-up,
// before any request. The table is read when
// first needed and again at most once a minute; readers take a snapshot, so a
// refresh never disturbs one in flight. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::svc {

using GenreNames = std::map<std::int64_t, std::string>;

// The server language: "zh-CN" until Init (or a refresh of the table) reads
// the server row.
std::string ServerLan();

// Reads the server language from the server row (when there is one) and
// forgets the table read so far.
void Init();

// The language the table is asked in. A language that is not a plain
// language tag ("zh-CN", "en", "pt-BR") asks "zh-CN": the text comes from a
// setting and becomes part of a file path below.
std::string GenreLanguage(std::string_view lan);

// The genre table now; empty when the metadata service and its fallbacks
// have none. A later duplicate id wins.
std::shared_ptr<const GenreNames> GenreTable();

// The display name of a genre id; none when the table lacks it.
std::optional<std::string> GenreName(std::int64_t id);

}  // namespace zelk::svc
