#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zelk-search/zelk-vesk/hmm/hmm.h"
#include "zelk-search/zelk-vesk/hmm/model.h"
#include "zelk-search/zelk-vesk/hmm/viterbi.h"

namespace zelk::hmm {
namespace {

// Start and transition log probabilities of the published model; they never
// change. Indexes follow StateIndex (B, E, M, S).
constexpr std::array<double, 4> startLogProb = {-0.26268660809250016, -3.14e+100, -3.14e+100, -1.4652633398537678};

// transLogProb[from][to]; pairs that do not exist hold unseenLogProb.
constexpr std::array<std::array<double, 4>, 4> transLogProb = {{
    {unseenLogProb, -0.51082562376599, -0.916290731874155, unseenLogProb},      // B -> E, M
    {-0.5897149736854513, unseenLogProb, unseenLogProb, -0.8085250474669937},   // E -> B, S
    {unseenLogProb, -0.33344856811948514, -1.2603623820268226, unseenLogProb},  // M -> E, M
    {-0.7211965654669841, unseenLogProb, unseenLogProb, -0.6658631448798212},   // S -> B, S
}};

// prevStates, in the published order: B: E, S. E: B, M. M: M, B. S: S, E.
constexpr std::array<std::array<int, 2>, 4> prevStates = {{{kE, kS}, {kB, kM}, {kM, kB}, {kS, kE}}};

// The candidates for state y at position t, one per predecessor; the best one
// is the greatest by (prob, state byte).
inline std::array<probState, 2> probs(const Model::Row& emit, const std::array<double, 4>& prev, int y) {
  std::array<probState, 2> out;
  for (int k = 0; k < 2; ++k) {
    int y0 = prevStates[y][k];
    out[k] = {(prev[y0] + transLogProb[y0][y]) + emit[y], kStateBytes[y0]};
  }
  return out;
}

}  // namespace

std::string probState::String() const {
  return fmt::format("({:f}, {:x})", prob, static_cast<unsigned>(static_cast<unsigned char>(state)));
}

double ViterbiPath(const Model& model, const char32_t* chars, std::size_t n, ViterbiScratch& scratch) {
  scratch.path.clear();
  if (n == 0) return 0;
  std::array<double, 4> v;
  const Model::Row& e0 = model.Emit(chars[0]);
  for (int y = 0; y < 4; ++y) v[y] = startLogProb[y] + e0[y];
  scratch.back.resize(n * 4);
  for (std::size_t t = 1; t < n; ++t) {
    const Model::Row& emit = model.Emit(chars[t]);
    std::array<double, 4> next;
    for (int y = 0; y < 4; ++y) {
      auto c = probs(emit, v, y);
      const probState& best = c[1] < c[0] ? c[0] : c[1];
      next[y] = best.prob;
      scratch.back[t * 4 + y] = static_cast<std::uint8_t>(StateIndexOf(best.state));
    }
    v = next;
  }
  // Every path ends in E or S; on equal scores S wins.
  int last = v[kE] > v[kS] ? kE : kS;
  scratch.path.resize(n);
  int y = last;
  for (std::size_t t = n; t-- > 0;) {
    scratch.path[t] = kStateBytes[y];
    if (t > 0) y = scratch.back[t * 4 + y];
  }
  return v[last];
}

ViterbiResult Viterbi(const std::vector<char32_t>& chars) {
  ViterbiScratch scratch;
  double p = ViterbiPath(CurrentModel(), chars.data(), chars.size(), scratch);
  return {p, std::move(scratch.path)};
}

}  // namespace zelk::hmm
