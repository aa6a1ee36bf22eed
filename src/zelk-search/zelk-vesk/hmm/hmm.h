// The HMM word cutter: Han runs are cut into words by a four-state hidden
// Markov model decoded with Viterbi; ASCII letter-and-digit runs and decimal
// numbers stay whole; every other stretch is passed on as one piece.
//
// Thread safety: cuts read an immutable model and may run on any number of
// threads. LoadModel publishes a new model atomically; a cut that is running
// keeps the model it started with, so a reload never changes tables under it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace re2 {
class RE2;
}

namespace zelk::hmm {

// Log probability used for a character a state never emits and for a
// transition that does not exist.
inline constexpr double unseenLogProb = -3.14e+100;

// One emission table: code point -> natural-log probability.
using EmitTable = std::unordered_map<char32_t, double>;

// With four or more tables, the first four replace the emission tables of B, E,
// M and S (further tables are ignored); with three or fewer the built-in model
// is put back.
void LoadModel(const std::vector<EmitTable>& tables = {});

// Optional replacements for the two patterns of Cut (RE2 syntax). A pattern
// that does not compile or that matches the empty text would make the cut loop
// without progress; it is ignored and the built-in pattern used instead.
struct Patterns {
  const re2::RE2* nonHan = nullptr;  // replaces "(\d+\.\d+|[a-zA-Z0-9]+)"
  const re2::RE2* han = nullptr;     // replaces "\p{Han}+"
};

// Cuts text into pieces whose concatenation is text (bytes, unchanged; invalid
// UTF-8 never matches a pattern and so stays inside an "other" piece).
std::vector<std::string> Cut(std::string_view text, const Patterns& patterns = {});
// The same pieces, appended to out.
void CutAppend(std::string_view text, const Patterns& patterns, std::vector<std::string>& out);

// Words of one Han run.
std::vector<std::string> internalCut(std::string_view run);

// A Viterbi candidate: a score and the state byte it came from.
struct probState {
  double prob = 0;
  char state = 0;
  // "(%f, %x)"
  std::string String() const;
  // Candidates order by prob, then by state byte.
  friend bool operator<(const probState& a, const probState& b) {
    return a.prob < b.prob || (a.prob == b.prob && a.state < b.state);
  }
};

struct ViterbiResult {
  double prob = 0;
  std::string path;  // one state byte per character
};

// Best state path of the characters over the states B, M, E, S, one state
// byte per character; an empty character list gives an empty path.
ViterbiResult Viterbi(const std::vector<char32_t>& chars);

// Emission log probability of a state for a character in the current model.
double EmitLogProb(char state, char32_t c);

}  // namespace zelk::hmm
