// The server language and the genre table of the Jellyfin answers: catalogue
// genre ids (the zelk_id of a genre) to display names, read at start from
// "json/tag/genres?lan=<language>.json" below the working directory.
//
// Init runs once during start-up, before any request; afterwards the table
// is only read. Readers take a snapshot, so a later Init (tests) never
// disturbs one in flight. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::svc {

// The server language: "zh-CN" until Init reads the server row.
std::string ServerLan();

// Reads the server language from the server row (when there is one) and the
// genre table from below `workDir`. A file that cannot be opened or decoded is
// logged and leaves the table as it was (empty at start).
void Init(const std::filesystem::path& workDir = std::filesystem::current_path());

// The genre file of a language. A language that is not a plain language tag
// ("zh-CN", "en", "pt-BR") reads the "zh-CN" file: the text comes from a
// setting and must not steer the path elsewhere.
std::filesystem::path GenreFilePath(const std::filesystem::path& workDir, std::string_view lan);

// The display name of a genre id; none when the table lacks it.
std::optional<std::string> GenreName(std::int64_t id);

}  // namespace zelk::svc
