// Process-wide levelled logger.
//
// Lines are text: time, level, message and the entry's named fields, for
// example
//   time="2026-12-14T09:00:00.123Z" level=info msg="start web server at : 8005" func=main
// Until Open() is called every logger writes to standard error, so that code
// running before the log file exists still reports. All functions are
// thread-safe.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelk::zlog {

// The most bytes of one text argument of a line, and of one field's value,
// that are written: long enough for any real path or message, while a
// client's value of any size costs the line no more. Past it the text is cut
// (at a character's start) and a mark says how many bytes went. A whole
// message is held to kMaxMessageBytes the same way, for what other arguments
// turn into.
inline constexpr std::size_t kMaxTextBytes = 4096;
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// `text` cut to at most `limit` bytes plus the mark, or whole when it fits.
std::string Cut(std::string_view text, std::size_t limit = kMaxTextBytes);

namespace detail {
// A text argument as it goes into a line: cut when too long.
struct Clipped {
  std::string_view text;
};
template <typename T>
decltype(auto) Clip(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Clipped{std::string_view(value)};
  } else {
    return (value);
  }
}
// The arguments formatted as the checked format string says, each text
// argument cut.
// (`f` was checked against the arguments where the caller wrote it.)
template <typename... Args>
std::string Format(fmt::string_view f, const Args&... args) {
  std::tuple<decltype(Clip(args))...> clipped(Clip(args)...);
  return std::apply([&](const auto&... a) { return fmt::vformat(f, fmt::make_format_args(a...)); }, clipped);
}
}  // namespace detail

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// "debug" -> Debug, "warn" -> Warn, "error" -> Error, anything else -> Info.
Level ParseLevel(std::string_view text);
std::string_view LevelName(Level level);

// Size-rotated log file: the current file keeps its name, full files move to
// "<stem>-<UTC time>.<ext>" beside it. Every file is created with mode 0600.
struct RotationOptions {
  std::uint64_t maxBytes = 100ull * 1024 * 1024;
  int maxBackups = 5;                       // 0 keeps every old file
  std::chrono::hours maxAge{24 * 30};       // 0 keeps old files of any age
};

class Sink;

// A named logger. Default() is the process log; others (the SQL log) are made
// by their owners with Logger::Make.
class Logger {
 public:
  static Logger& Default();
  static std::shared_ptr<Logger> Make(std::string name);

  // Switches the logger from standard error to a rotated file. The directory
  // must exist. Returns false (and keeps the previous destination) when the
  // file cannot be opened; `error` says why.
  bool Open(const std::string& path, const RotationOptions& options, std::string* error = nullptr);
  // Switches the logger back to standard error.
  void UseStandardError();
  void SetLevel(Level level);
  Level GetLevel() const;
  bool Enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }

  using Fields = std::vector<std::pair<std::string, std::string>>;
  void Write(Level level, std::string_view message, const Fields& fields = {});
  // Path of the file written to, empty while on standard error.
  std::string Path() const;

  explicit Logger(std::string name);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A logger plus named fields carried by every line written through it.
class Entry {
 public:
  Entry() : logger_(&Logger::Default()) {}
  explicit Entry(Logger& logger) : logger_(&logger) {}

  Entry WithField(std::string key, std::string value) const {
    Entry copy = *this;
    copy.fields_.emplace_back(std::move(key), std::move(value));
    return copy;
  }
  template <typename T>
  Entry WithField(std::string key, const T& value) const {
    return WithField(std::move(key), fmt::format("{}", value));
  }
  const Logger::Fields& Fields() const { return fields_; }

  template <typename... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::Error, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::Warn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::Debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Log(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (logger_->Enabled(level)) logger_->Write(level, detail::Format(fmt::string_view(f), args...), fields_);
  }

 private:
  Logger* logger_;
  Logger::Fields fields_;
};

template <typename... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
  Entry().Error(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(fmt::format_string<Args...> f, Args&&... args) {
  Entry().Warn(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  Entry().Info(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) {
  Entry().Debug(f, std::forward<Args>(args)...);
}

// Formats one line (without the line feed); exposed for tests.
std::string FormatLine(std::chrono::system_clock::time_point when, Level level, std::string_view message,
                       const Logger::Fields& fields);

}  // namespace zelk::zlog

template <>
struct fmt::formatter<zelk::zlog::detail::Clipped> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const zelk::zlog::detail::Clipped& c, FormatContext& ctx) const {
    if (c.text.size() <= zelk::zlog::kMaxTextBytes) return fmt::formatter<std::string_view>::format(c.text, ctx);
    return fmt::formatter<std::string_view>::format(zelk::zlog::Cut(c.text), ctx);
  }
};
