// Analysis components of the full-text index: tokens, tokenizers, analyzers,
// the process-wide registry of component types and the per-mapping cache of
// named components.
//
// Thread safety: a built tokenizer or analyzer is immutable and may be used by
// any number of threads at once. The registry is guarded by its own lock. A
// Cache is a value owned by one mapping; it is changed only while the mapping
// is being defined, before it is shared.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"

namespace zelk::veskanalysis {

enum class TokenType { AlphaNumeric, Ideographic, Numeric };

struct Token {
  int Start = 0;     // byte offset of the word in the analysed text
  int End = 0;       // byte offset just past the word
  std::string Term;  // the word's bytes; may be empty (the index skips such terms)
  int Position = 0;
  TokenType Type = TokenType::AlphaNumeric;
  bool KeyWord = false;
  friend bool operator==(const Token&, const Token&) = default;
};
using TokenStream = std::vector<Token>;

// The configuration of a component as a mapping defines it: a JSON object.
using Config = nlohmann::json;

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual TokenStream Tokenize(std::string_view input) const = 0;
};

class TokenFilter {
 public:
  virtual ~TokenFilter() = default;
  virtual TokenStream Filter(TokenStream input) const = 0;
};

// A tokenizer followed by token filters.
class Analyzer {
 public:
  explicit Analyzer(std::shared_ptr<const Tokenizer> tokenizer,
                    std::vector<std::shared_ptr<const TokenFilter>> filters = {})
      : tokenizer_(std::move(tokenizer)), filters_(std::move(filters)) {}
  TokenStream Analyze(std::string_view input) const;

 private:
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::vector<std::shared_ptr<const TokenFilter>> filters_;
};

class Cache;
using TokenizerConstructor =
    std::function<Expected<std::shared_ptr<const Tokenizer>>(const Config& config, const Cache& cache)>;
using AnalyzerConstructor =
    std::function<Expected<std::shared_ptr<const Analyzer>>(const Config& config, const Cache& cache)>;

// Component types by name. Types are added once at process start; adding a
// type twice replaces the earlier constructor.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void RegisterTokenizer(const std::string& type, TokenizerConstructor constructor);
  void RegisterAnalyzer(const std::string& type, AnalyzerConstructor constructor);
  // Empty function when the type is unknown.
  TokenizerConstructor TokenizerType(const std::string& type) const;
  AnalyzerConstructor AnalyzerType(const std::string& type) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_ = MakeImpl();
  static std::shared_ptr<Impl> MakeImpl();
};

// The process-wide registry: this package's types ("vesk" and "sep"
// tokenizers and analyzers); never changed.
const Registry& DefaultRegistry();

// Named components of one mapping: the built-ins ("keyword", "standard" and
// "cjk" analyzers; "unicode" and "single" tokenizers) plus the mapping's own
// definitions, which are built when they are defined.
class Cache {
 public:
  explicit Cache(const Registry* registry = &DefaultRegistry()) : registry_(registry) {}

  // Builds the component from config["type"] and keeps it under name.
  Status DefineTokenizer(const std::string& name, const Config& config);
  Status DefineAnalyzer(const std::string& name, const Config& config);

  Expected<std::shared_ptr<const Tokenizer>> TokenizerNamed(std::string_view name) const;
  Expected<std::shared_ptr<const Analyzer>> AnalyzerNamed(std::string_view name) const;

 private:
  const Registry* registry_;
  std::map<std::string, std::shared_ptr<const Tokenizer>, std::less<>> tokenizers_;
  std::map<std::string, std::shared_ptr<const Analyzer>, std::less<>> analyzers_;
};

// Loads the traditional-to-simplified converter that the "vesk" and "sep"
// types use. Called from the process initialisation; further calls do
// nothing.
void Register();

}  // namespace zelk::veskanalysis
