// The index mapping: which analyzer and options each document field gets, the
// mapping's own tokenizer and analyzer definitions, and their JSON form, which
// the index stores so that an existing index is always read with the options
// it was created with.
//
// An IndexMapping is a value: copies share the built (immutable) components.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "infra/errors/errors.h"
#include "zelk-search/veskanalysis/analysis.h"

namespace zelk::veskanalysis {

// The options of the "vesk" tokenizer of NewMapping.
struct Option {
  std::string Index{};  // the index directory; not used by the mapping
  std::string Dicts{};
  std::string Stop{};
  std::string Opt{};
  std::string Trim{};
  bool Alpha = false;
  bool DictInit = true;
};

struct FieldMapping {
  std::string Analyzer{};  // empty: the mapping's default analyzer
  bool Store = true;
  bool Index = true;
  bool IncludeTermVectors = true;
  bool IncludeInAll = true;
  bool DocValues = true;
  friend bool operator==(const FieldMapping&, const FieldMapping&) = default;
};

class IndexMapping {
 public:
  // The engine's defaults: analyzer "standard", no explicit fields, every
  // other field mapped dynamically as an indexed, stored text field in "_all".
  IndexMapping() = default;

  // Builds the component at once; its error leaves the mapping unchanged.
  Status AddCustomTokenizer(const std::string& name, const Config& config);
  Status AddCustomAnalyzer(const std::string& name, const Config& config);

  void SetDefaultAnalyzer(std::string name) { defaultAnalyzer_ = std::move(name); }
  const std::string& DefaultAnalyzer() const { return defaultAnalyzer_; }
  void AddField(const std::string& name, FieldMapping field) { fields_[name] = std::move(field); }
  // The explicit mapping of the field, else the dynamic one.
  const FieldMapping& Field(std::string_view name) const;
  const std::map<std::string, FieldMapping, std::less<>>& Fields() const { return fields_; }

  Expected<std::shared_ptr<const Analyzer>> AnalyzerNamed(std::string_view name) const;
  // The field's analyzer, or the default analyzer when it names none.
  Expected<std::shared_ptr<const Analyzer>> FieldAnalyzer(std::string_view field) const;

  nlohmann::json ToJson() const;
  // Rebuilds every component from the stored definitions.
  static Expected<IndexMapping> FromJson(const nlohmann::json& json);

 private:
  std::string defaultAnalyzer_ = "standard";
  std::map<std::string, FieldMapping, std::less<>> fields_;
  FieldMapping dynamic_;
  nlohmann::ordered_json tokenizers_ = nlohmann::ordered_json::object();  // definitions in order
  nlohmann::ordered_json analyzers_ = nlohmann::ordered_json::object();
  Cache cache_;
};

// The version of the analysis a mapping stands for, stored with it. It moves
// on whenever the built-in analysis of the same mapping gives other terms, so
// that an index made before can tell that its documents lack terms that
// searches now look for.
inline constexpr int kMappingVersion = 2;

// A mapping whose default analyzer is "vesk" over a "vesk" tokenizer made
// from the options. Fails with the tokenizer's error (a dictionary file that
// cannot be read).
Expected<IndexMapping> NewMapping(const Option& option);

}  // namespace zelk::veskanalysis
