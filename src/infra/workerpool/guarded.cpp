/*
 * Runs a function so that no exception leaves it: a throw is turned into a logged line and a false
 * result. The log text comes from rethrowing the current exception to read its message, with the
 * demangled type name in front. A separate helper renders the calling thread's stack as text.
 */
#include "infra/workerpool/guarded.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <typeinfo>

#include "infra/zlog/zlog.h"

namespace zelk::workerpool {

// Call only inside a catch handler: with no current exception, the bare throw ends the process.
std::string DescribeCurrentException() {
  std::string type = "unknown";
  if (const std::type_info* info = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
    type = status == 0 && demangled ? demangled : info->name();
    std::free(demangled);
  }
  try {
    throw;
  } catch (const std::exception& e) {
    return type + ": " + e.what();
  } catch (...) {
    return type;
  }
}

std::string CurrentStack(std::size_t maxBytes) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; symbols && i < n; ++i) {
    out += symbols[i];
    out += '\n';
  }
  // The symbols are one allocation, so the strings are not freed singly.
  std::free(symbols);
  if (out.size() > maxBytes) out.resize(maxBytes);
  return out;
}

bool RunGuarded(std::string_view name, const std::function<void()>& fn) noexcept {
  try {
    fn();
    return true;
  } catch (...) {
    try {
      zlog::Error("handle({}) recover error : {}", name, DescribeCurrentException());
    } catch (...) {
      // Logging itself failed (out of memory); nothing sensible is left to do.
    }
    return false;
  }
}

}  // namespace zelk::workerpool
