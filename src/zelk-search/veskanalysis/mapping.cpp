/*
 * Builds index mappings, writes them to JSON and reads them back, and finds the analyzer for a
 * field. NewMapping and FromJson both add components through the AddCustom methods, which build
 * the component in the cache first and then note its definition, so the JSON lists what was really
 * built. Tokenizers have to be added before the analyzers that name them. A field lookup falls
 * back from the explicit mapping to the dynamic one, and from an empty analyzer name to the
 * default analyzer.
 */
#include "zelk-search/veskanalysis/mapping.h"

namespace zelk::veskanalysis {
namespace {

nlohmann::json FieldToJson(const FieldMapping& f) {
  return {{"analyzer", f.Analyzer}, {"store", f.Store},         {"index", f.Index},
          {"include_term_vectors", f.IncludeTermVectors},       {"include_in_all", f.IncludeInAll},
          {"docvalues", f.DocValues}};
}

// A missing key takes the same default as a new FieldMapping. A value of the wrong type throws,
// which FromJson turns into an error.
FieldMapping FieldFromJson(const nlohmann::json& j) {
  FieldMapping f;
  f.Analyzer = j.value("analyzer", std::string());
  f.Store = j.value("store", true);
  f.Index = j.value("index", true);
  f.IncludeTermVectors = j.value("include_term_vectors", true);
  f.IncludeInAll = j.value("include_in_all", true);
  f.DocValues = j.value("docvalues", true);
  return f;
}

}  // namespace

Status IndexMapping::AddCustomTokenizer(const std::string& name, const Config& config) {
  if (auto s = cache_.DefineTokenizer(name, config); !s) return s;
  // Reached only after a successful build, so a failed definition is not written to the JSON.
  // Defining a name again replaces its config but keeps its place in the order.
  tokenizers_[name] = config;
  return {};
}

Status IndexMapping::AddCustomAnalyzer(const std::string& name, const Config& config) {
  if (auto s = cache_.DefineAnalyzer(name, config); !s) return s;
  analyzers_[name] = config;
  return {};
}

// An unknown name is no error; it gets the dynamic mapping. The reference points into this mapping
// and must not outlive it.
const FieldMapping& IndexMapping::Field(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? dynamic_ : it->second;
}

Expected<std::shared_ptr<const Analyzer>> IndexMapping::AnalyzerNamed(std::string_view name) const {
  return cache_.AnalyzerNamed(name);
}

Expected<std::shared_ptr<const Analyzer>> IndexMapping::FieldAnalyzer(std::string_view field) const {
  const FieldMapping& f = Field(field);
  // With no entry for "title", an empty dynamic analyzer and the default "vesk", this looks up
  // "vesk".
  return cache_.AnalyzerNamed(f.Analyzer.empty() ? std::string_view(defaultAnalyzer_) : f.Analyzer);
}

nlohmann::json IndexMapping::ToJson() const {
  nlohmann::json fields = nlohmann::json::object();
  for (const auto& [name, f] : fields_) fields[name] = FieldToJson(f);
  // Definitions keep their order: an analyzer names a tokenizer defined before it.
  nlohmann::json tokenizers = nlohmann::json::array();
  // Written as an array because a plain JSON object sorts its keys: tokenizers defined as "b", "a"
  // would come back as "a", "b".
  for (const auto& [name, config] : tokenizers_.items()) tokenizers.push_back({{"name", name}, {"config", config}});
  nlohmann::json analyzers = nlohmann::json::array();
  for (const auto& [name, config] : analyzers_.items()) analyzers.push_back({{"name", name}, {"config", config}});
  return {{"version", kMappingVersion},
          {"default_analyzer", defaultAnalyzer_},
          {"analysis", {{"tokenizers", tokenizers}, {"analyzers", analyzers}}},
          {"default_mapping", {{"properties", fields}, {"dynamic", FieldToJson(dynamic_)}}}};
}

Expected<IndexMapping> IndexMapping::FromJson(const nlohmann::json& json) {
  if (!json.is_object()) return Fail("index mapping is not an object");
  // at() throws on a missing key, so "analysis" and "default_mapping" are required, while
  // "default_analyzer" and "dynamic" may be absent. The mapping is a local, so a failure hands out
  // nothing half built.
  try {
    IndexMapping m;
    m.defaultAnalyzer_ = json.value("default_analyzer", std::string("standard"));
    const nlohmann::json& analysis = json.at("analysis");
    for (const auto& t : analysis.at("tokenizers")) {
      if (auto s = m.AddCustomTokenizer(t.at("name").get<std::string>(), t.at("config")); !s) {
        return std::unexpected(s.error());
      }
    }
    for (const auto& a : analysis.at("analyzers")) {
      if (auto s = m.AddCustomAnalyzer(a.at("name").get<std::string>(), a.at("config")); !s) {
        return std::unexpected(s.error());
      }
    }
    const nlohmann::json& doc = json.at("default_mapping");
    for (const auto& [name, f] : doc.at("properties").items()) m.fields_[name] = FieldFromJson(f);
    if (doc.contains("dynamic")) m.dynamic_ = FieldFromJson(doc.at("dynamic"));
    return m;
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("index mapping: ") + e.what());
  }
}

Expected<IndexMapping> NewMapping(const Option& option) {
  Register();
  IndexMapping m;
  Config tokenizer = {{"type", "vesk"},         {"dicts", option.Dicts}, {"stop", option.Stop},
                      {"opt", option.Opt},       {"trim", option.Trim},   {"alpha", option.Alpha},
                      {"dict_init", option.DictInit}};
  if (auto s = m.AddCustomTokenizer("vesk", tokenizer); !s) return std::unexpected(s.error());
  // The config refers to the tokenizer by name, so the tokenizer has to be in the cache by now.
  if (auto s = m.AddCustomAnalyzer("vesk", {{"type", "vesk"}, {"tokenizer", "vesk"}}); !s) {
    return std::unexpected(s.error());
  }
  m.SetDefaultAnalyzer("vesk");
  return m;
}

}  // namespace zelk::veskanalysis
