// The built-in emission tables of the word cutter's hidden Markov model,
// compiled from data/segmenter/hmm_emit.tsv.
#pragma once

#include <span>

namespace zelk::hmm {

struct EmitEntry {
  char32_t cp;
  double value;  // natural-log probability that the state emits cp
};

// The table of one state ('B', 'E', 'M' or 'S'), sorted by code point; empty
// for any other byte. The storage is static and immutable.
std::span<const EmitEntry> BuiltinEmit(char state);

}  // namespace zelk::hmm
