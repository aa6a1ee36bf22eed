// The field table, document building and the weighting scheme.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "infra/zelk-media-search/indexmgr/engine_internal.h"
#include "infra/zlog/zlog.h"
#include "zelk-search/veskanalysis/converter.h"
#include "zelk-search/zelk-vesk/hmm/utf8.h"

namespace zelk::indexmgr::detail {
namespace {

// Gap between the elements of a list field, so a phrase never spans two.
constexpr Xapian::termpos kListGap = 100;

std::uint64_t Fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The stored data of a document this index wrote: a compact JSON object
// whose id is a string and whose other fields are arrays of strings. A
// search reads it for every hit, so the id and the type (the one element of
// its array) are picked out without building the object's tree
// (descriptions, cast lists). Data of any other shape, or an id or type
// with escapes, is left to the full parser.
class StoredKeysScan {
 public:
  explicit StoredKeysScan(std::string_view data) : s_(data) {}

  // False when the data is not of that shape.
  bool Run(std::string& id, std::string& type) {
    if (!Take('{')) return false;
    if (Take('}')) return at_ == s_.size();
    for (;;) {
      std::string_view key;
      bool plain = true;
      if (!String(key, plain) || !plain || !Take(':')) return false;
      if (Peek() == '"') {
        std::string_view value;
        if (!String(value, plain)) return false;
        if (key == "id") {
          if (!plain) return false;
          id = value;
        }
      } else {
        std::string_view first;
        std::size_t count = 0;
        if (!StringArray(first, count, plain)) return false;
        if (key == "type") {
          if (!plain) return false;
          type = count == 1 ? std::string(first) : std::string();
        }
      }
      if (Take('}')) return at_ == s_.size();
      if (!Take(',')) return false;
    }
  }

 private:
  char Peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++at_;
    return true;
  }
  // A string as written; plain turns false when it holds an escape.
  bool String(std::string_view& out, bool& plain) {
    if (!Take('"')) return false;
    const std::size_t begin = at_;
    for (; at_ < s_.size(); ++at_) {
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        out = s_.substr(begin, at_ - begin);
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        plain = false;
        ++at_;  // the escaped character; a \u's digits are no quotes
      }
    }
    return false;
  }
  bool StringArray(std::string_view& first, std::size_t& count, bool& plain) {
    if (!Take('[')) return false;
    if (Take(']')) return true;
    for (;;) {
      std::string_view value;
      if (!String(value, plain)) return false;
      if (count++ == 0) first = value;
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

void ReadStoredKeys(const std::string& data, std::string& id, std::string& type) {
  id.clear();
  type.clear();
  if (StoredKeysScan(data).Run(id, type)) return;
  id.clear();
  type.clear();
  auto json = nlohmann::json::parse(data, nullptr, false);
  if (!json.is_object()) return;
  if (auto it = json.find("id"); it != json.end() && it->is_string()) id = it->get<std::string>();
  if (auto it = json.find("type"); it != json.end() && it->is_array() && it->size() == 1 && it->front().is_string()) {
    type = it->front().get<std::string>();
  }
}

const std::vector<IndexedField>& Fields() {
  static const std::vector<IndexedField> fields = {
      {"id", "XID:", false},      {"name", "XN:", true},     {"py", "XPY:", false},    {"pinyin", "XPI:", false},
      {"alias", "XAL:", false},   {"desc", "XD:", false},    {"persons", "XP:", false}, {"actors", "XAC:", false},
      {"roles", "XR:", false},    {"type", "XT:", false},    {"tags", "XTG:", false},
  };
  return fields;
}

const IndexedField* FindField(std::string_view name) {
  for (const auto& f : Fields())
    if (f.name == name) return &f;
  return nullptr;
}

std::string KeyTerm(std::string_view id) {
  std::string key = "Q" + std::string(id);
  if (key.size() <= kMaxTermBytes) return key;
  // Ids this long do not occur in the catalogue; keep them indexable anyway.
  return fmt::format("Q#{:016x}", Fnv1a(id)) + std::string(id.substr(0, 200));
}

std::vector<std::string> FieldValues(const MediaItem& m, std::string_view field) {
  auto one = [](const std::string& s) { return s.empty() ? std::vector<std::string>{} : std::vector<std::string>{s}; };
  if (field == "id") return one(m.ID);
  if (field == "name") return one(m.Name);
  if (field == "py") return m.Py;
  if (field == "pinyin") return m.Pinyin;
  if (field == "alias") return m.Alias;
  if (field == "desc") return one(m.Desc);
  if (field == "persons") return m.Persons;
  if (field == "actors") return m.Actors;
  if (field == "roles") return m.Roles;
  if (field == "type") return one(m.Type);
  if (field == "tags") return m.Tags;
  return {};
}

Xapian::Document MakeDocument(const veskanalysis::IndexMapping& mapping, const std::string& id,
                              const MediaItem& item) {
  Xapian::Document doc;
  doc.add_boolean_term(KeyTerm(id));
  nlohmann::json stored = {{"id", id}};
  std::size_t skipped = 0;
  for (const IndexedField& field : Fields()) {
    std::vector<std::string> values = field.name == "id" ? std::vector<std::string>{id} : FieldValues(item, field.name);
    if (values.empty()) continue;
    const auto& fm = mapping.Field(field.name);
    if (fm.Store && field.name != "id") stored[std::string(field.name)] = values;
    if (!fm.Index) continue;
    auto analyzer = mapping.FieldAnalyzer(field.name);
    if (!analyzer) {
      zlog::Warn("index field {}: {}", field.name, analyzer.error().Text());
      continue;
    }
    Xapian::termpos base = 0;
    for (const std::string& value : values) {
      Xapian::termpos last = base;
      // Searches convert their text to simplified script, so titles are
      // indexed that way too, or a title written in traditional script could
      // not be found by its own text.
      const std::string text = field.name == "name" ? veskanalysis::ToSimplified(value) : value;
      for (const auto& token : (*analyzer)->Analyze(text)) {
        std::string term = std::string(field.prefix) + token.Term;
        if (token.Term.empty() || term.size() > kMaxTermBytes) {
          if (!token.Term.empty()) ++skipped;
          continue;
        }
        if (field.positions) {
          Xapian::termpos pos = base + static_cast<Xapian::termpos>(std::max(token.Position, 1));
          doc.add_posting(term, pos, 1);
          last = std::max(last, pos);
          for (std::size_t i = 0; i < token.Term.size();) {
            auto r = hmm::DecodeRune(token.Term, i);
            doc.add_term(std::string(kNameCharPrefix) + token.Term.substr(i, r.len), 0);
            i += r.len;
          }
        } else {
          doc.add_term(term, 0);
        }
      }
      base = last + kListGap;
    }
  }
  if (skipped > 0) zlog::Debug("index document {}: {} over-long terms left out", id, skipped);
  doc.set_data(stored.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return doc;
}

// k1 = 1, b = 0.5: the title is short, so length matters only mildly.
namespace {
constexpr double kK1 = 1.0;
constexpr double kB = 0.5;
constexpr double kMinNormLen = 0.5;
}  // namespace

FieldBM25::FieldBM25() {
  need_stat(COLLECTION_SIZE);
  need_stat(TERMFREQ);
  need_stat(AVERAGE_LENGTH);
  need_stat(DOC_LENGTH);
  need_stat(DOC_LENGTH_MIN);
  need_stat(WDF);
  need_stat(WDF_MAX);
}

void FieldBM25::init(double factor) {
  const double n = static_cast<double>(get_collection_size());
  const double tf = static_cast<double>(get_termfreq());
  const double idf = std::log(1.0 + std::max(0.0, n - tf + 0.5) / (tf + 0.5));
  weight_ = idf * factor;
  avgLen_ = std::max(get_average_length(), 1.0);
}

double FieldBM25::get_sumpart(Xapian::termcount wdf, Xapian::termcount doclen, Xapian::termcount) const {
  if (wdf == 0) return weight_;
  const double normLen = std::max(static_cast<double>(doclen) / avgLen_, kMinNormLen);
  const double k = kK1 * ((1 - kB) + kB * normLen);
  return weight_ * (kK1 + 1) * wdf / (k + wdf);
}

double FieldBM25::get_maxpart() const {
  const double wdfMax = std::max<double>(get_wdf_upper_bound(), 1.0);
  const double normLen = std::max(static_cast<double>(get_doclength_lower_bound()) / avgLen_, kMinNormLen);
  const double k = kK1 * ((1 - kB) + kB * normLen);
  return std::max(weight_, weight_ * (kK1 + 1) * wdfMax / (k + wdfMax));
}

}  // namespace zelk::indexmgr::detail
