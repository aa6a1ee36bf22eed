// Kernel notification records and the events decoded from them.
//
// A record, as the kernel writes it: watch number (int32), mask, cookie and
// name length (uint32 each, machine byte order), then `len` bytes of name
// padded with NUL bytes. DecodeRecord is pure so that crafted bytes can be
// tested without a kernel.
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "infra/clock/clock.h"
#include "infra/errors/errors.h"

namespace zelk::zelknotify {

inline constexpr std::size_t kHeaderSize = 16;
// One header, the longest name the layer accepts, one spare byte.
inline constexpr std::size_t kEventBufferSize = kHeaderSize + 4096 + 1;

struct RawEvent {
  std::int32_t Wd = 0;
  std::uint32_t Mask = 0;
  std::uint32_t Cookie = 0;
  std::uint32_t Len = 0;
};

// One record found at the front of a byte span.
struct DecodedRecord {
  RawEvent Raw;
  std::string_view Name;  // trailing NUL bytes removed; points into the span
  std::size_t Size = 0;   // bytes the record takes: header + Len
};

// Decodes the record at the start of `bytes`. Fails with "incomplete event
// read" when the span is shorter than the header or than the header plus the
// name length it announces (or the name is longer than 4096 bytes).
Expected<DecodedRecord> DecodeRecord(std::span<const std::byte> bytes);

// Writes one record as the kernel would (tests and fakes). The name is padded
// with `padding` NUL bytes.
std::string EncodeRecord(const RawEvent& raw, std::string_view name, std::size_t padding = 0);

struct FsEvent {
  std::string Name;  // empty for an event on the watched folder itself
  std::string Path;  // the folder's path joined with Name, cleaned
  RawEvent Raw;
  std::string DescriptorPath;
  std::uint32_t ID = 0;  // the watcher's event count when decoded
  clock::TimePoint Timestamp;

  std::uint32_t Mask() const { return Raw.Mask; }
  bool Has(std::uint32_t bits) const { return (Raw.Mask & bits) != 0; }
  bool IsDirEvent() const { return Has(IN_ISDIR); }
  bool IsRootDeletion(std::string_view root) const { return Has(IN_DELETE_SELF) && Path == root; }
  bool IsRootMoved(std::string_view root) const { return Has(IN_MOVE_SELF) && Path == root; }
  bool IsDirChanged() const { return IsDirEvent() && Has(IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB); }
  bool IsDirCreated() const { return IsDirEvent() && Has(IN_CREATE | IN_MOVED_TO); }
  bool IsDirRemoved() const { return IsDirEvent() && Has(IN_DELETE | IN_MOVED_FROM); }
  bool IsFileCreated() const { return !IsDirEvent() && Has(IN_CREATE | IN_MOVED_TO); }
  bool IsFileRemoved() const { return !IsDirEvent() && Has(IN_DELETE | IN_MOVED_FROM); }
  bool IsFileChanged() const { return !IsDirEvent() && Has(IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB); }
  bool IsFileCreateCompletely() const { return !IsDirEvent() && Has(IN_CLOSE_WRITE | IN_MOVED_TO); }
  bool IsMovedFrom() const { return Has(IN_MOVED_FROM); }
  bool IsMovedTo() const { return Has(IN_MOVED_TO); }
  bool IsDelete() const { return Has(IN_DELETE); }
  bool IsCreated() const { return Has(IN_CREATE); }
  bool IsRemoved() const { return Has(IN_DELETE); }
};

}  // namespace zelk::zelknotify
