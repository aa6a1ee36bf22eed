// Internal helpers shared by the segmenter's source files.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace zelk::vesk {

// Text elements as views into buffer (a copy of the text with the elements'
// ASCII capitals lowered where the division lowers them).
struct Elements {
  std::string buffer;
  std::vector<std::string_view> list;
};
Elements SplitElements(const Segmenter& seg, std::string_view text);

inline constexpr float kPseudoDistance = 32;  // distance of an element no entry covers

// One word of a shortest path: count elements from first; token is the
// dictionary entry, or nullptr for the pseudo-entry of a single element.
struct PathStep {
  std::size_t first;
  std::size_t count;
  const Token* token;
};
void segmentPath(const Dictionary* dict, const std::vector<std::string_view>& elements, bool searchMode,
                 std::vector<PathStep>& steps);

// Shortest-path segmentation of elements with dict; pseudo-entries it chooses
// are appended to pseudo. Empty without a dictionary.
std::vector<Segment> segmentWords(const Dictionary* dict, const std::vector<std::string_view>& elements,
                                  bool searchMode, std::deque<Token>& pseudo);

// Byte offsets of the code points of text, plus text.size() at the end.
std::vector<std::size_t> RuneOffsets(std::string_view text);

}  // namespace zelk::vesk
