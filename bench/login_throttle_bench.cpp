// own-main
// The login throttle's cost per attempt against how many keys it counts: a
// guesser's new name from a new address, each failing, with the table
// filled beforehand and full (so each attempt makes room; at "0 keys" it
// holds only the last attempt's two), up to the largest size. One line per
// size, after a warm-up round; flat is right.
//
//   login_throttle_bench [largest-keys (default 100000)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/handler/login_throttle.h"

namespace {

using zelk::handler::LoginThrottle;

std::string Address(std::size_t i) {
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

double NanosPerAttempt(std::size_t keys, std::size_t attempts) {
  LoginThrottle::Limits limits;
  limits.maxKeys = keys < 2 ? 2 : keys;
  limits.maxBytes = std::size_t{1} << 30;
  LoginThrottle throttle(limits);
  for (std::size_t i = 0; throttle.KeyCount() < keys; ++i) throttle.Begin("fill" + std::to_string(i), "").Failed();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < attempts; ++i) {
    throttle.Begin("guess" + std::to_string(i), Address(i)).Failed();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(attempts);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largest = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  std::vector<std::size_t> sizes = {0};
  for (std::size_t n = 1000; n < largest; n *= 10) sizes.push_back(n);
  if (largest > 0) sizes.push_back(largest);
  const std::size_t attempts = largest >= 10000 ? 20000 : 200;
  NanosPerAttempt(sizes.back(), attempts);  // warm-up
  for (std::size_t keys : sizes) {
    std::printf("login throttle: %zu keys counted, %.0f ns per failed attempt (%zu attempts)\n", keys,
                NanosPerAttempt(keys, attempts), attempts);
  }
  return 0;
}
