#include "infra/httpserver/file_body.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>

#include "infra/workerpool/pool.h"

namespace zelk::httpserver {
namespace {

bool ParseRangeNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

constexpr std::size_t kFilePiece = 256 * 1024;

// A file range read a piece at a time as the client takes it. Bytes already
// in the page cache are read where the engine asks (RWF_NOWAIT never waits
// on the disk), so a warm file costs no thread hand-off; a piece that needs
// the disk is read on the worker pool and delivered from there.
class FileSource final : public BodySource, public std::enable_shared_from_this<FileSource> {
 public:
  FileSource(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), left_(length) {}
  ~FileSource() override { Close(); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  bool Blocking() const override { return false; }
  void Pull(Deliver deliver) override {
    std::optional<Piece> piece;
    {
      std::lock_guard lock(mu_);
      piece = ReadLocked(true);
    }
    if (piece) return deliver(std::move(*piece));
    auto self = shared_from_this();
    const bool queued = workerpool::WorkerPool().Submit([self, deliver] {
      Piece p;
      {
        std::lock_guard lock(self->mu_);
        p = self->ReadLocked(false).value_or(Piece{.data = {}, .end = false, .failed = true, .head = {}});
      }
      deliver(std::move(p));
    });
    if (!queued) deliver(Piece{.data = {}, .end = false, .failed = true, .head = {}});
  }
  // The engine may still hold the source a while after a client left; the
  // file is not kept open for it.
  void Cancel() override { Close(); }

 private:
  // The next piece; none when `noWait` and its bytes are not cached. Needs mu_.
  std::optional<Piece> ReadLocked(bool noWait) {
    Piece piece;
    if (fd_ < 0) {
      piece.failed = true;
      return piece;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kFilePiece));
    ssize_t got = 0;
    int err = 0;
    piece.data.resize_and_overwrite(want, [&](char* p, std::size_t n) {
      iovec iov{p, n};
      got = ::preadv2(fd_, &iov, 1, static_cast<off_t>(offset_), noWait ? RWF_NOWAIT : 0);
      err = got < 0 ? errno : 0;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    });
    if (got < 0 && noWait && (err == EAGAIN || err == EOPNOTSUPP)) return std::nullopt;
    if (got <= 0) {
      // The file shrank under us: the promised length cannot be kept.
      piece.failed = true;
      return piece;
    }
    offset_ += static_cast<std::uint64_t>(got);
    left_ -= static_cast<std::uint64_t>(got);
    piece.end = left_ == 0;
    return piece;
  }
  void Close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::mutex mu_;
  // Guarded by mu_:
  int fd_;  // -1 once closed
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
