// Natural order of file names and titles: numbers inside names compare by
// value (episode 2 before episode 10) and other text follows Chinese
// collation, which orders Han characters by their pinyin reading.
//
// Compare is a strict weak order, indeed a strict total order on distinct
// texts, so it is safe with std::sort, std::map and binary searches. Callers
// sort in descending order by swapping the arguments. Thread-safe.
#pragma once

#include <string_view>

namespace zelk::natsort {

// True when lhs sorts before rhs. Both texts are cut into maximal runs of
// ASCII digits and of other characters (full-width digits belong to the
// other runs) and compared run by run:
//  - two digit runs by numeric value, of any length (leading zeros do not
//    count);
//  - two other runs by the zh collation, ignoring letter case (so numbers
//    decide before case does: "Season 1" before "season 3");
//  - a digit run against another run by collating "0" against that run, so
//    digits sort among the other characters where the collation puts digits
//    (before letters and Han, after spaces and punctuation).
// When every shared run is equal the text with fewer runs sorts first. Texts
// still equal after that are ordered by letter case (the first other run that
// differs in case, lower case first), then by code point (a01 and a1, or
// texts that differ only in characters the collation ignores), so no two
// distinct texts are equivalent.
bool Compare(std::string_view lhs, std::string_view rhs);

// Function object for algorithms and containers.
struct Less {
  bool operator()(std::string_view lhs, std::string_view rhs) const { return Compare(lhs, rhs); }
};

}  // namespace zelk::natsort
