#include "zelk-search/zelk-vesk/hmm/model.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "zelk-search/zelk-vesk/hmm/prob_emit.h"

namespace zelk::hmm {

int StateIndexOf(char state) {
  switch (state) {
    case 'B':
      return kB;
    case 'E':
      return kE;
    case 'M':
      return kM;
    case 'S':
      return kS;
    default:
      return -1;
  }
}

Model::Model(const std::array<const EmitTable*, 4>& tables) {
  std::array<std::vector<std::pair<char32_t, double>>, 4> sorted;
  for (int s = 0; s < 4; ++s) {
    sorted[s].assign(tables[s]->begin(), tables[s]->end());
  }
  Build(sorted);
}

const Model& Model::Builtin() {
  // Process-wide: built once from the compiled-in tables and never changed.
  static const Model* const builtin = [] {
    auto* m = new Model();
    std::array<std::vector<std::pair<char32_t, double>>, 4> tables;
    for (int s = 0; s < 4; ++s) {
      for (const EmitEntry& e : BuiltinEmit(kStateBytes[s])) tables[s].emplace_back(e.cp, e.value);
    }
    m->Build(tables);
    return m;
  }();
  return *builtin;
}

void Model::Build(const std::array<std::vector<std::pair<char32_t, double>>, 4>& tables) {
  rows_.assign(1, Row{unseenLogProb, unseenLogProb, unseenLogProb, unseenLogProb});
  char32_t lo = 0x10FFFF, hi = 0;
  bool any = false;
  for (const auto& t : tables) {
    for (const auto& [cp, v] : t) {
      if (cp > 0x10FFFF) continue;  // not a character; a cut never asks for it
      lo = std::min(lo, cp);
      hi = std::max(hi, cp);
      any = true;
    }
  }
  if (!any) return;
  lo_ = lo;
  index_.assign(hi - lo + 1, 0);
  for (int s = 0; s < 4; ++s) {
    for (const auto& [cp, v] : tables[s]) {
      if (cp > 0x10FFFF) continue;
      std::uint32_t& slot = index_[cp - lo_];
      if (slot == 0) {
        slot = static_cast<std::uint32_t>(rows_.size());
        rows_.push_back(rows_[0]);
      }
      rows_[slot][s] = v;
    }
  }
}

namespace {

// Process-wide: the model is loaded data that every cut on any thread reads
// without a lock, and LoadModel replaces it for all of them at once (the
// cutter's own setting; the server never loads tables of its own, so here it
// stays the built-in model).
// Models are never freed once published: a cut may still be reading one that a
// later LoadModel replaced. Only custom tables create new models (the built-in
// one is shared), so this grows only when a caller loads its own tables.
std::atomic<const Model*> current{nullptr};
std::mutex retainedMu;
std::vector<std::unique_ptr<const Model>> retained;  // guarded by retainedMu

}  // namespace

const Model& CurrentModel() {
  const Model* m = current.load(std::memory_order_acquire);
  return m != nullptr ? *m : Model::Builtin();
}

void LoadModel(const std::vector<EmitTable>& tables) {
  if (tables.size() < 4) {
    current.store(&Model::Builtin(), std::memory_order_release);
    return;
  }
  auto model =
      std::make_unique<const Model>(std::array<const EmitTable*, 4>{&tables[0], &tables[1], &tables[2], &tables[3]});
  std::lock_guard lock(retainedMu);
  current.store(model.get(), std::memory_order_release);
  retained.push_back(std::move(model));
}

double EmitLogProb(char state, char32_t c) {
  int s = StateIndexOf(state);
  return s < 0 ? unseenLogProb : CurrentModel().Emit(c)[s];
}

}  // namespace zelk::hmm
