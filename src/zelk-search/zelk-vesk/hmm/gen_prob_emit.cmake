# Turns data/segmenter/hmm_emit.tsv (state, code point in hex, value) into four
# C++ arrays sorted by code point. Run as: cmake -DIN=<tsv> -DOUT=<cpp> -P <this>.
file(STRINGS ${IN} rows REGEX "^[BEMS]\t[0-9A-Fa-f]+\t[-+0-9.eE]+$")
foreach(state B E M S)
  set(${state}_rows "${rows}")
  list(FILTER ${state}_rows INCLUDE REGEX "^${state}\t")
  list(LENGTH ${state}_rows ${state}_count)
  list(JOIN ${state}_rows "\n" text)
  string(REGEX REPLACE "${state}\t([0-9A-Fa-f]+)\t([-+0-9.eE]+)" "    {0x\\1, \\2}," text "${text}")
  set(${state}_body "${text}")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from data/segmenter/hmm_emit.tsv; do not edit.
#include \"zelk-search/zelk-vesk/hmm/prob_emit.h\"

namespace zelk::hmm {
namespace {
constexpr EmitEntry kB[] = {
${B_body}
};
constexpr EmitEntry kE[] = {
${E_body}
};
constexpr EmitEntry kM[] = {
${M_body}
};
constexpr EmitEntry kS[] = {
${S_body}
};
static_assert(sizeof(kB) / sizeof(kB[0]) == ${B_count});
static_assert(sizeof(kS) / sizeof(kS[0]) == ${S_count});
}  // namespace

std::span<const EmitEntry> BuiltinEmit(char state) {
  switch (state) {
    case 'B': return kB;
    case 'E': return kE;
    case 'M': return kM;
    case 'S': return kS;
    default: return {};
  }
}
}  // namespace zelk::hmm
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
