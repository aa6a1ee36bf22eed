/*
 * Formats log entries as single key=value lines and writes them to standard error or to a
 * size-rotated file. A write is checked against the level, formatted here, and handed to the
 * current spdlog logger, which passes the finished text to its sink. Changing the destination
 * replaces the whole logger object, while the level and the path live beside it and survive on
 * their own. Rotation and pruning run inside the sink, under its lock, before the line that would
 * not fit is written.
 */
#include "infra/zlog/zlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace zelk::zlog {
namespace {

namespace fs = std::filesystem;

// The spdlog loggers here are set to trace, so this level filters nothing; Logger::Enabled has
// already decided.
spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
  }
  return spdlog::level::info;
}

// An empty value is quoted so that it stays visible as "". The cast to unsigned matters: where
// char is signed, bytes of UTF-8 text would be negative and count as control characters.
bool NeedsQuoting(std::string_view value) {
  if (value.empty()) return true;
  return std::any_of(value.begin(), value.end(), [](char c) {
    return c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

// Escapes line feeds and quotes, so a value cannot end its line early or pass for another field.
// Other control bytes become hex: byte 7 is written as \x07.
void AppendValue(std::string& out, std::string_view value) {
  if (!NeedsQuoting(value)) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (char c : value) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out.append(fmt::format("\\x{:02x}", static_cast<unsigned>(static_cast<unsigned char>(c))));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Builds the name from UTC time with hyphens in place of colons. For zelk-media.log it gives
// zelk-media-2026-12-14T09-00-00.123.log, and if that exists, the same with -1 before the
// extension.
std::string BackupName(const fs::path& current, std::chrono::system_clock::time_point when) {
  auto secs = std::chrono::system_clock::to_time_t(when);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  const std::string base = fmt::format("{}-{}.{:03d}", current.stem().string(), stamp, millis);
  const std::string ext = current.extension().string();
  // Several rotations can fall in one millisecond; renaming onto an existing
  // backup would silently destroy it.
  fs::path candidate = current.parent_path() / (base + ext);
  std::error_code ec;
  for (int n = 1; fs::exists(candidate, ec) && n < 10000; ++n) {
    candidate = current.parent_path() / fmt::format("{}-{}{}", base, n, ext);
  }
  return candidate.string();
}

// Writes whole lines with one write(2) each on an O_APPEND descriptor, so that
// nothing sits in a user-space buffer when the process ends with _exit.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes over the descriptor, which the destructor closes. The size is what the file already
  // holds, so old content counts towards the limit.
  RotatingFileSink(fs::path path, RotationOptions options, int fd, std::uint64_t size)
      : path_(std::move(path)), options_(options), fd_(fd), size_(size) {}
  ~RotatingFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Returns -1 and leaves the size untouched on failure. The mode applies only when the file is
  // created; an existing file keeps its own.
  static int OpenFile(const fs::path& path, std::uint64_t* size, std::string* error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (error) *error = std::strerror(errno);
      return -1;
    }
    struct stat st{};
    *size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return fd;
  }

 protected:
  // base_sink calls this with its mutex held, so the descriptor and size need no lock of their
  // own. It takes the raw payload, not the formatter's output, and so adds the line feed itself.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(msg.payload.data(), msg.payload.size());
    line.push_back('\n');
    // An empty file is never rotated, so a line longer than the limit is written whole into a
    // fresh file. With a limit of 300, a file of 251 bytes and a line of 95, the sum of 346
    // rotates first. A limit of 0 turns rotation off.
    if (options_.maxBytes > 0 && size_ > 0 && size_ + line.size() > options_.maxBytes) Rotate();
    // The descriptor is negative when a rotation could not open the new file; the line is then
    // dropped.
    if (fd_ < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    // write may take only part of the line or be interrupted by a signal, so it goes on with the
    // remainder. Another error abandons the line.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    size_ += line.size();
  }
  void flush_() override {}

 private:
  // The order matters: the file must be moved away before the path is opened again, and pruning
  // comes last so that the new backup is counted. If the rename fails, the open finds the old file
  // and appends to it.
  void Rotate() {
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    fs::rename(path_, BackupName(path_, std::chrono::system_clock::now()), ec);
    std::string error;
    fd_ = OpenFile(path_, &size_, &error);
    Prune();
  }

  // Drops backups beyond the count and age limits, oldest first.
  void Prune() {
    std::error_code ec;
    const std::string prefix = path_.stem().string() + "-";
    const std::string ext = path_.extension().string();
    std::vector<std::pair<fs::file_time_type, fs::path>> backups;
    for (const auto& entry : fs::directory_iterator(path_.parent_path(), ec)) {
      const std::string name = entry.path().filename().string();
      // Only names with this log's prefix and extension qualify, which leaves other logs in the
      // directory alone.
      if (entry.path() == path_ || !name.starts_with(prefix) || !name.ends_with(ext)) continue;
      backups.emplace_back(entry.last_write_time(ec), entry.path());
    }
    // Newest first, so the index is the number of newer backups. With a maximum of 5, indexes 0 to
    // 4 stay and 5 onwards go.
    std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const auto now = fs::file_time_type::clock::now();
    for (std::size_t i = 0; i < backups.size(); ++i) {
      bool tooMany = options_.maxBackups > 0 && i >= static_cast<std::size_t>(options_.maxBackups);
      bool tooOld = options_.maxAge.count() > 0 && now - backups[i].first > options_.maxAge;
      if (tooMany || tooOld) fs::remove(backups[i].second, ec);
    }
  }

  fs::path path_;
  RotationOptions options_;
  int fd_;
  std::uint64_t size_;
};

}  // namespace

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return Level::Info;
}

// Warn is written as "warning" but parsed from "warn", so this name does not go back through
// ParseLevel, which would give Info.
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
  }
  return "info";
}

// Keys are written as they are, without quoting, so they must hold no spaces or equals signs.
std::string FormatLine(std::chrono::system_clock::time_point when, Level level, std::string_view message,
                       const Logger::Fields& fields) {
  auto secs = std::chrono::system_clock::to_time_t(when);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string line = fmt::format("time=\"{}.{:03d}Z\" level={} msg=", stamp, millis, LevelName(level));
  // The cut copy is a temporary that lasts until the call returns, long enough for the view of it.
  // Cutting comes before quoting, so escapes can still lengthen the result.
  AppendValue(line, message.size() > kMaxMessageBytes ? Cut(message, kMaxMessageBytes) : message);
  for (const auto& [key, value] : fields) {
    line.push_back(' ');
    line.append(key);
    line.push_back('=');
    AppendValue(line, value.size() > kMaxTextBytes ? Cut(value) : std::string_view(value));
  }
  return line;
}

std::string Cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[keep] is the first byte to go. With a limit of 4096 and a three-byte character at 4095,
  // byte 4096 is a continuation byte, so keep drops to 4095 and the whole character goes.
  std::size_t keep = limit;
  // Back to a character's first byte, so the line stays valid UTF-8.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}...[{} bytes cut]", text.substr(0, keep), text.size() - keep);
}

struct Logger::Impl {
  // Writers load this without the mutex. A writer still using a replaced logger holds a reference,
  // so the old file closes only after its line is out.
  std::atomic<std::shared_ptr<spdlog::logger>> logger;
  std::atomic<Level> level{Level::Info};
  mutable std::mutex mu;  // guards path
  std::string path;
};

namespace {

std::shared_ptr<spdlog::logger> StandardErrorLogger(std::string name) {
  auto logger = std::make_shared<spdlog::logger>(std::move(name), std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  return logger;
}

}  // namespace

Logger::Logger(std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->logger.store(StandardErrorLogger(std::move(name)));
}

Logger::~Logger() = default;

Logger& Logger::Default() {
  // Process-wide: the process log, written from before the process object is
  // built (a configuration failure) until after it is gone. Never destroyed:
  // threads may still log while the process ends.
  static Logger* logger = new Logger("zelk-media");
  return *logger;
}

std::shared_ptr<Logger> Logger::Make(std::string name) { return std::make_shared<Logger>(std::move(name)); }

// The file is opened before anything is replaced, so a failure leaves the old destination working.
bool Logger::Open(const std::string& path, const RotationOptions& options, std::string* error) {
  std::uint64_t size = 0;
  int fd = RotatingFileSink::OpenFile(path, &size, error);
  if (fd < 0) return false;
  auto sink = std::make_shared<RotatingFileSink>(path, options, fd, size);
  // Swapping the sink list under the logger's feet is not thread-safe in
  // spdlog, so a new logger object replaces the old one instead.
  auto next = std::make_shared<spdlog::logger>(impl_->logger.load()->name(), sink);
  next->set_pattern("%v");
  next->set_level(spdlog::level::trace);
  // Logger and path change under one lock, so two concurrent switches cannot leave the path of one
  // with the logger of the other.
  std::lock_guard lock(impl_->mu);
  impl_->logger.store(std::move(next));
  impl_->path = path;
  return true;
}

void Logger::UseStandardError() {
  auto next = StandardErrorLogger(impl_->logger.load()->name());
  std::lock_guard lock(impl_->mu);
  impl_->logger.store(std::move(next));
  impl_->path.clear();
}

void Logger::SetLevel(Level level) { impl_->level.store(level); }
Level Logger::GetLevel() const { return impl_->level.load(); }

std::string Logger::Path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->path;
}

void Logger::Write(Level level, std::string_view message, const Fields& fields) {
  // Entry checks the level before it formats; this check covers direct callers.
  if (!Enabled(level)) return;
  auto logger = impl_->logger.load();
  // The line goes in as an argument, not as the format string, so braces in a message are not read
  // as placeholders.
  logger->log(ToSpd(level), "{}", FormatLine(std::chrono::system_clock::now(), level, message, fields));
}

}  // namespace zelk::zlog
