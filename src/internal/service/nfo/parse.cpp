// NFO text to records. pugixml never loads external resources and expands
// only the five predefined entities and character references, so neither an
// external entity nor an entity bomb can do anything here; documents that
// declare entities are refused anyway, because an unexpanded reference would
// end up in the catalogue as literal text.

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/textx/textx.h"
#include "internal/service/nfo/nfo.h"
#include "internal/util/text.h"

namespace zelk::nfo {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view LocalName(const pugi::xml_attribute& attr) {
  std::string_view name = attr.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The character data directly inside the element (text and CDATA), as the
// file has it.
std::string Text(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

// Trimmed decimal integer with an optional sign; empty (or only spaces) is 0.
Expected<std::int64_t> Number(const pugi::xml_node& node) {
  const std::string text = Text(node);
  std::string_view s = text;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return 0;
  s = s.substr(first, s.find_last_not_of(kSpace) - first + 1);
  if (s.front() == '+') s.remove_prefix(1);
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || s.front() == '+' || ec != std::errc() || ptr != s.data() + s.size()) {
    return Fail("element <" + std::string(node.name()) + ">: \"" + text + "\" is not a decimal integer");
  }
  return value;
}

UniqueID ReadUniqueID(const pugi::xml_node& node) {
  UniqueID id;
  for (pugi::xml_attribute attr : node.attributes()) {
    if (LocalName(attr) == "type") {
      id.Type = attr.value();
      break;
    }
  }
  id.Value = Text(node);
  return id;
}

// A document's root element once the checks every NFO text must pass are
// done. The document owns the nodes, so it is the caller's.
Expected<pugi::xml_node> LoadRoot(pugi::xml_document& doc, std::string_view text) {
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  if (!util::IsValidUtf8(text)) return Fail("not valid UTF-8");
  const unsigned options = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype;
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!parsed) return Fail(std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
  for (pugi::xml_node node : doc.children()) {
    if (node.type() == pugi::node_declaration) {
      const pugi::xml_attribute encoding = node.attribute("encoding");
      if (encoding && !textx::EqualsIgnoreAsciiCase(encoding.value(), "utf-8")) {
        return Fail(std::string("declared encoding ") + encoding.value() + " is not UTF-8");
      }
    } else if (node.type() == pugi::node_doctype) {
      if (std::string_view(node.value()).find("ENTITY") != std::string_view::npos) {
        return Fail("the document type declares entities");
      }
    }
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return Fail("no root element");
  return root;
}

// The single-value fields of one element: text fields and number fields by
// element name. The first occurrence of a field counts; every occurrence of a
// number field must be a decimal integer. Elements of other names go to
// `other`.
struct Fields {
  std::vector<std::pair<std::string_view, std::string*>> texts;
  std::vector<std::pair<std::string_view, std::int64_t*>> numbers;
};

template <typename Other>
Status ReadFields(const pugi::xml_node& parent, const Fields& fields, Other&& other) {
  std::vector<std::string_view> seen;
  auto first = [&](std::string_view name) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return false;
    seen.push_back(name);
    return true;
  };
  for (pugi::xml_node child : parent.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = LocalName(child);
    bool known = false;
    for (const auto& [field, target] : fields.texts) {
      if (field != name) continue;
      known = true;
      if (first(field)) *target = Text(child);
    }
    for (const auto& [field, target] : fields.numbers) {
      if (field != name) continue;
      known = true;
      auto value = Number(child);
      if (!value) return Fail(value.error());
      if (first(field)) *target = *value;
    }
    if (!known) {
      if (auto s = other(name, child); !s) return s;
    }
  }
  return {};
}

}  // namespace

Expected<NFOInfo> ParseNfoInfo(std::string_view text) {
  pugi::xml_document doc;
  auto root = LoadRoot(doc, text);
  if (!root) return Fail(root.error());
  NFOInfo info;
  const Fields fields{
      .texts = {{"title", &info.Title},
                {"imdbid", &info.ImdbId},
                {"tmdbid", &info.TmdbId},
                {"zelkid", &info.ZelkId},
                {"year", &info.Year}},
      .numbers = {{"episode", &info.Episode}, {"season", &info.Season}},
  };
  auto other = [&](std::string_view name, const pugi::xml_node& node) -> Status {
    if (name == "uniqueid") info.UniqueIDs.push_back(ReadUniqueID(node));
    return {};
  };
  if (auto s = ReadFields(*root, fields, other); !s) return Fail(s.error());
  return info;
}

Expected<NfoInfoV2> ParseNfoInfoV2Text(std::string_view text) {
  pugi::xml_document doc;
  auto root = LoadRoot(doc, text);
  if (!root) return Fail(root.error());
  NfoInfoV2 info;
  const std::string_view rootName = LocalName(*root);
  info.ItemType = rootName == "movie"            ? "Movie"
                  : rootName == "tvshow"         ? "TV"
                  : rootName == "episodedetails" ? "Episode"
                                                 : "Video";
  const Fields fields{
      .texts = {{"title", &info.Title},
                {"originaltitle", &info.OriTitle},
                {"year", &info.Year},
                {"plot", &info.Plot},
                {"country", &info.Country},
                {"thumb", &info.Thumb},
                {"releasedate", &info.ReleaseDate},
                {"tmdbid", &info.TmdbId}},
      .numbers = {{"episode", &info.Episode}, {"season", &info.Season}},
  };
  auto other = [&](std::string_view name, const pugi::xml_node& node) -> Status {
    if (name == "genre") {
      info.Genres.push_back(Text(node));
    } else if (name == "uniqueid") {
      info.UniqueIDs.push_back(ReadUniqueID(node));
    } else if (name == "actor") {
      Actor actor;
      const Fields actorFields{
          .texts = {{"name", &actor.Name}, {"role", &actor.Role}, {"type", &actor.Type}, {"thumb", &actor.Thumb}},
          .numbers = {{"tmdbid", &actor.Tmdbid}},
      };
      if (auto s = ReadFields(node, actorFields, [](std::string_view, const pugi::xml_node&) { return Status{}; });
          !s) {
        return s;
      }
      info.Actors.push_back(std::move(actor));
    }
    return {};
  };
  if (auto s = ReadFields(*root, fields, other); !s) return Fail(s.error());
  return info;
}

}  // namespace zelk::nfo
