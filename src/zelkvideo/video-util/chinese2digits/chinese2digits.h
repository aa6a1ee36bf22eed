// Numbers written with Chinese numerals, turned into texts of Arabic digits.
//
// Finds numerals in a text ("第十二集", "三点五万", "百分之五十", also mixed
// with Arabic digits, signs and percent or fraction words) and converts each
// one: "十二" -> "12", "三分之二" -> "0.6666667", "万三" -> "0.0003". Season
// and episode recognition reads the first result as an integer.
//
// Pure computation over constant tables: no state between calls, safe on any
// number of threads. A numeral whose value does not fit a signed 64-bit
// integer, or a number text that cannot be read as a float, fails the whole
// call with an error value; nothing overflows silently.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"

namespace zelk::chinese2digits {

// Every number found in `text`, in text order, each as a digit text; an empty
// list when there is none. `switches` are, in order, the percent switch
// (fractions and percent words become a quotient; off: "2/3", "50%") and the
// traditional switch (traditional digits such as 壹 are read as plain ones);
// both default to on. Given one switch, only the percent switch is set; given
// three, all are ignored and the defaults apply; more than three fail with
// "too many arguments".
Expected<std::vector<std::string>> TakeChineseNumberFromString(std::string_view text,
                                                               std::initializer_list<bool> switches = {});

// The digit text of one standardised numeral (signs, 点 decimals, "分之"
// fractions allowed). With `percentConvert` off a fraction is written as
// "n/d", "n%" or "n‰" instead of its quotient.
Expected<std::string> ChineseToDigits(std::string_view text, bool percentConvert);

// The digit text of an integer numeral without sign, decimal point or
// fraction: "二十五万" -> "250000", "零五" -> "05", "百" -> "100".
Expected<std::string> CoreCHToDigits(std::string_view text);

}  // namespace zelk::chinese2digits
