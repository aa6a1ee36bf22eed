#include "infra/httpserver/file_body.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string_view>

namespace zelk::httpserver {
namespace {

bool ParseRangeNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

constexpr std::size_t kFilePiece = 256 * 1024;

class FileSource final : public BodySource {
 public:
  FileSource(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), left_(length) {}
  ~FileSource() override { Close(); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  bool Blocking() const override { return true; }
  void Pull(Deliver deliver) override {
    Piece piece;
    {
      std::lock_guard lock(mu_);
      if (fd_ < 0) {
        piece.failed = true;
      } else {
        piece.data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left_, kFilePiece)));
        const ssize_t got = ::pread(fd_, piece.data.data(), piece.data.size(), static_cast<off_t>(offset_));
        if (got <= 0) {
          // The file shrank under us: the promised length cannot be kept.
          piece.data.clear();
          piece.failed = true;
        } else {
          piece.data.resize(static_cast<std::size_t>(got));
          offset_ += static_cast<std::uint64_t>(got);
          left_ -= static_cast<std::uint64_t>(got);
          piece.end = left_ == 0;
        }
      }
    }
    deliver(std::move(piece));
  }
  // The engine may still hold the source a while after a client left; the
  // file is not kept open for it.
  void Cancel() override { Close(); }

 private:
  void Close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::mutex mu_;
  int fd_;  // guarded by mu_; -1 once closed
  std::uint64_t offset_;
  std::uint64_t left_;
};

}  // namespace

RangeOutcome ParseRange(const std::string& header, std::uint64_t size, ByteRange& range) {
  std::string_view h = header;
  constexpr std::string_view unit = "bytes=";
  if (!h.starts_with(unit)) return RangeOutcome::Whole;
  h.remove_prefix(unit.size());
  if (h.find(',') != std::string_view::npos) return RangeOutcome::Whole;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::Whole;
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    // The last `b` bytes.
    if (!ParseRangeNumber(b, last)) return RangeOutcome::Whole;
    if (last == 0 || size == 0) return RangeOutcome::Unsatisfiable;
    range = {size > last ? size - last : 0, size - 1};
    return RangeOutcome::Partial;
  }
  if (!ParseRangeNumber(a, first)) return RangeOutcome::Whole;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!ParseRangeNumber(b, last) || last < first) {
    return RangeOutcome::Whole;
  }
  if (first >= size) return RangeOutcome::Unsatisfiable;
  range = {first, std::min(last, size - 1)};
  return RangeOutcome::Partial;
}

std::shared_ptr<BodySource> FileBody(int fd, std::uint64_t offset, std::uint64_t length) {
  return std::make_shared<FileSource>(fd, offset, length);
}

}  // namespace zelk::httpserver
