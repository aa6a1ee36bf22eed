// Coverage feedback for libFuzzer from GCC-instrumented code. GCC offers only
// -fsanitize-coverage=trace-pc (and trace-cmp); libFuzzer no longer reads
// trace-pc, but it reads "extra counters": a byte per (hashed) calling
// address serves as block coverage. This file itself is not instrumented.
#include <cstdint>

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t zelkCoverage[1 << 16];

// Replaces libFuzzer's own definition, which only reports that trace-pc is
// unsupported (linked with --allow-multiple-definition, this object first).
void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++zelkCoverage[(pc ^ (pc >> 16)) & 0xFFFF];
}

// GCC's trace-cmp also reports float comparisons, which libFuzzer does not
// take; they carry no useful feedback for text input.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
