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
// The same into out, reusing its room.
void SplitElementsInto(const Segmenter& seg, std::string_view text, Elements& out);

inline constexpr float kPseudoDistance = 32;  // distance of an element no entry covers

// One word of a shortest path: count elements from first; token is the
// dictionary entry, or nullptr for the pseudo-entry of a single element.
struct PathStep {
  std::size_t first;
  std::size_t count;
  const Token* token;
};
// The work arrays of segmentPath, reusable from one call to the next.
struct PathScratch {
  struct Jumper {
    float minDistance = 0;         // 0: unvisited
    const Token* token = nullptr;  // nullptr with visited: the pseudo-entry of this element
  };
  std::vector<Jumper> jumpers;
  std::vector<const Token*> found;
  std::size_t Bytes() const;
};
void segmentPath(const Dictionary* dict, const std::vector<std::string_view>& elements, bool searchMode,
                 std::vector<PathStep>& steps, PathScratch& work);
void segmentPath(const Dictionary* dict, const std::vector<std::string_view>& elements, bool searchMode,
                 std::vector<PathStep>& steps);

// Shortest-path segmentation of elements with dict; pseudo-entries it chooses
// are appended to pseudo. Empty without a dictionary.
std::vector<Segment> segmentWords(const Dictionary* dict, const std::vector<std::string_view>& elements,
                                  bool searchMode, std::deque<Token>& pseudo);

// Byte offsets of the code points of text, plus text.size() at the end.
std::vector<std::size_t> RuneOffsets(std::string_view text);
void RuneOffsetsInto(std::string_view text, std::vector<std::size_t>& off);
// ToLower into out (cleared first), reusing its room.
void ToLowerInto(std::string_view text, std::string& out);

}  // namespace zelk::vesk
