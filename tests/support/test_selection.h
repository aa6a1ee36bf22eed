// Picking the tests of some source files out of a binary that holds many
// packages' tests (see package_main.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::testsupport {

struct DefinedTest {
  std::string full_name;  // "Suite.Name"
  std::string file;       // where it is defined, as the compiler saw the path
};

std::vector<std::string> SplitList(std::string_view text, char separator);

// Whether `name` matches a GoogleTest filter: "pos1:pos2-neg1:neg2" with the
// wildcards * and ?, an empty positive part meaning every test.
bool MatchesTestFilter(std::string_view name, std::string_view filter);

// The GoogleTest filter that runs exactly the tests of `files` (paths
// relative to the source tree) that `filter` lets through; "-*" when none.
std::string SelectTests(const std::vector<DefinedTest>& tests, const std::vector<std::string>& files,
                        std::string_view filter);

}  // namespace zelk::testsupport
