// The immutable emission model behind the cutter (internal to the package).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zelk-search/zelk-vesk/hmm/hmm.h"

namespace zelk::hmm {

// State indexes in ascending byte order, so that "larger index" means "larger
// state byte" when breaking ties.
enum StateIndex : int { kB = 0, kE = 1, kM = 2, kS = 3 };
inline constexpr std::array<char, 4> kStateBytes = {'B', 'E', 'M', 'S'};

int StateIndexOf(char state);  // -1 for other bytes

class Model {
 public:
  using Row = std::array<double, 4>;  // emission of B, E, M, S

  // The four tables in the order B, E, M, S.
  explicit Model(const std::array<const EmitTable*, 4>& tables);
  static const Model& Builtin();

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const Row& Emit(char32_t c) const {
    std::uint32_t k = static_cast<std::uint32_t>(c) - lo_;
    if (k < index_.size()) return rows_[index_[k]];
    return rows_[0];
  }

 private:
  Model() = default;
  void Build(const std::array<std::vector<std::pair<char32_t, double>>, 4>& tables);

  // Dense index over [lo_, lo_ + index_.size()); row 0 holds the unseen values.
  std::uint32_t lo_ = 0;
  std::vector<std::uint32_t> index_;
  std::vector<Row> rows_;
};

// The model cuts read; stays valid for the life of the process.
const Model& CurrentModel();

}  // namespace zelk::hmm
