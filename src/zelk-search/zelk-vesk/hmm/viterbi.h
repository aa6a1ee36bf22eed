// Internal Viterbi entry point working on a fixed model with reusable buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zelk-search/zelk-vesk/hmm/model.h"

namespace zelk::hmm {

struct ViterbiScratch {
  std::vector<std::uint8_t> back;  // best predecessor per (position, state)
  std::string path;
};

// Fills scratch.path with the best state path and returns its log probability.
double ViterbiPath(const Model& model, const char32_t* chars, std::size_t n, ViterbiScratch& scratch);

}  // namespace zelk::hmm
