/*
 * Keeps the constructors of component types and builds a mapping's named components from them. A
 * definition in Cache reads the type from the config, fetches that type's constructor from the
 * registry, calls it and stores the result under the component's name. The constructor also
 * receives the cache, through which it can find components defined earlier. Lookups by name try
 * the mapping's own components first and the built-ins second. A finished analyzer runs its
 * tokenizer and then its filters.
 */
#include <mutex>

#include <fmt/format.h>

#include "zelk-search/veskanalysis/analysis.h"
#include "zelk-search/veskanalysis/unicode_analyzers.h"
#include "zelk-search/veskanalysis/vesk_tokenizer.h"

namespace zelk::veskanalysis {

TokenStream Analyzer::Analyze(std::string_view input) const {
  TokenStream tokens = tokenizer_->Tokenize(input);
  // Each filter works on the output of the one before, so their order changes the terms; with no
  // filters the tokenizer's output is the result.
  for (const auto& filter : filters_) tokens = filter->Filter(std::move(tokens));
  return tokens;
}

struct Registry::Impl {
  mutable std::mutex mu;
  // Guarded by mu:
  std::map<std::string, TokenizerConstructor> tokenizers;
  std::map<std::string, AnalyzerConstructor> analyzers;
};

// Defined here because Impl is complete only in this source; the header's member initialiser calls
// it.
std::shared_ptr<Registry::Impl> Registry::MakeImpl() { return std::make_shared<Impl>(); }

// A replaced constructor matters for later definitions; components already built stay as they are.
void Registry::RegisterTokenizer(const std::string& type, TokenizerConstructor constructor) {
  std::lock_guard lock(impl_->mu);
  impl_->tokenizers[type] = std::move(constructor);
}

void Registry::RegisterAnalyzer(const std::string& type, AnalyzerConstructor constructor) {
  std::lock_guard lock(impl_->mu);
  impl_->analyzers[type] = std::move(constructor);
}

TokenizerConstructor Registry::TokenizerType(const std::string& type) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tokenizers.find(type);
  // Returns a copy, so the lock is free again before the caller runs the constructor, which may
  // itself use the registry.
  return it == impl_->tokenizers.end() ? TokenizerConstructor{} : it->second;
}

AnalyzerConstructor Registry::AnalyzerType(const std::string& type) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->analyzers.find(type);
  return it == impl_->analyzers.end() ? AnalyzerConstructor{} : it->second;
}

const Registry& DefaultRegistry() {
  // Process-wide: a constant table, this package's types, filled when it is
  // made and never changed.
  static const Registry* const registry = [] {
    // Not deleted, so it stays usable while other static objects are destroyed at exit.
    auto* r = new Registry();
    r->RegisterTokenizer("vesk", tokenizerConstructor);
    r->RegisterTokenizer("sep", tokenizerConstructor2);
    r->RegisterAnalyzer("vesk", NewAnalyzer);
    r->RegisterAnalyzer("sep", NewAnalyzer);
    return r;
  }();
  return *registry;
}

namespace {

// A config that is no object, has no "type" or has one that is not a string, such as {"type": 5},
// gives an empty string, which the callers report as a missing type.
std::string TypeOf(const Config& config) {
  if (!config.is_object()) return {};
  auto it = config.find("type");
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Status Cache::DefineTokenizer(const std::string& name, const Config& config) {
  const std::string type = TypeOf(config);
  if (type.empty()) return Fail(fmt::format("tokenizer '{}' must have a type", name));
  TokenizerConstructor make = registry_->TokenizerType(type);
  if (!make) return Fail(fmt::format("no tokenizer type '{}' registered", type));
  // The result is stored only on success, so a failed redefinition leaves the earlier component
  // under that name.
  auto built = make(config, *this);
  if (!built) return std::unexpected(built.error());
  tokenizers_[name] = std::move(*built);
  return {};
}

Status Cache::DefineAnalyzer(const std::string& name, const Config& config) {
  const std::string type = TypeOf(config);
  if (type.empty()) return Fail(fmt::format("analyzer '{}' must have a type", name));
  AnalyzerConstructor make = registry_->AnalyzerType(type);
  if (!make) return Fail(fmt::format("no analyzer type '{}' registered", type));
  auto built = make(config, *this);
  if (!built) return std::unexpected(built.error());
  analyzers_[name] = std::move(*built);
  return {};
}

Expected<std::shared_ptr<const Tokenizer>> Cache::TokenizerNamed(std::string_view name) const {
  // The mapping's own definition comes first, so it hides a built-in of the same name.
  if (auto it = tokenizers_.find(name); it != tokenizers_.end()) return it->second;
  if (auto builtin = BuiltinTokenizer(name)) return builtin;
  return Fail(fmt::format("no tokenizer with name or type '{}' registered", name));
}

Expected<std::shared_ptr<const Analyzer>> Cache::AnalyzerNamed(std::string_view name) const {
  if (auto it = analyzers_.find(name); it != analyzers_.end()) return it->second;
  if (auto builtin = BuiltinAnalyzer(name)) return builtin;
  return Fail(fmt::format("no analyzer with name or type '{}' registered", name));
}

}  // namespace zelk::veskanalysis
