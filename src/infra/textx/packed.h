// Several texts kept in one allocation of their total length: for records
// that wait in a long queue by the thousand, where a string each would cost
// its own allocation and 32 bytes more a text. Any bytes, NUL included.
// Immutable once made; movable, not copyable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zelk::textx {

template <std::size_t N>
class PackedTexts {
 public:
  PackedTexts() = default;
  explicit PackedTexts(const std::array<std::string_view, N>& texts) {
    std::size_t length = 0;
    for (std::string_view t : texts) length += t.size();
    text_ = std::make_unique_for_overwrite<char[]>(length);
    std::size_t at = 0;
    for (std::size_t i = 0; i < N; ++i) {
      texts[i].copy(text_.get() + at, texts[i].size());
      at += texts[i].size();
      ends_[i] = static_cast<std::uint32_t>(at);
    }
  }

  // The i-th text (i < N); valid while this lives.
  std::string_view operator[](std::size_t i) const {
    const std::uint32_t from = i == 0 ? 0 : ends_[i - 1];
    return {text_.get() + from, ends_[i] - from};
  }

 private:
  std::unique_ptr<char[]> text_;
  std::array<std::uint32_t, N> ends_{};  // where each text ends in text_
};

}  // namespace zelk::textx
