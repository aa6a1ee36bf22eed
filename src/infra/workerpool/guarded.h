// Running work so that a failure ends only that work, never the process.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace zelk::workerpool {

// Describes the exception being handled, as "<type>: <what>".
std::string DescribeCurrentException();

// The calling thread's stack as text, cut to at most `maxBytes`.
std::string CurrentStack(std::size_t maxBytes = 8192);

// Runs `fn`; an exception that leaves it is logged as
// "handle(<name>) recover error : <type>: <what>" and swallowed.
// Answers false when `fn` failed.
bool RunGuarded(std::string_view name, const std::function<void()>& fn) noexcept;

}  // namespace zelk::workerpool
