/*
 * Converts between raw notification bytes and records, one record per call. A caller walks a
 * buffer by advancing by the Size of each decoded record.
 */
#include "internal/pkg/zelknotify/event.h"

#include <cstring>

namespace zelk::zelknotify {

Expected<DecodedRecord> DecodeRecord(std::span<const std::byte> bytes) {
  // Checked first, so that the subtraction of kHeaderSize below cannot wrap round.
  if (bytes.size() < kHeaderSize) return Fail("incomplete event read");
  DecodedRecord rec;
  std::memcpy(&rec.Raw.Wd, bytes.data(), 4);
  std::memcpy(&rec.Raw.Mask, bytes.data() + 4, 4);
  std::memcpy(&rec.Raw.Cookie, bytes.data() + 8, 4);
  std::memcpy(&rec.Raw.Len, bytes.data() + 12, 4);
  // A length beyond what was read would make the next header land inside a
  // name; refuse it rather than decode garbage.
  if (rec.Raw.Len > 4096 || rec.Raw.Len > bytes.size() - kHeaderSize) return Fail("incomplete event read");
  std::string_view name(reinterpret_cast<const char*>(bytes.data()) + kHeaderSize, rec.Raw.Len);
  const auto end = name.find('\0');
  if (end != std::string_view::npos) name = name.substr(0, end);
  rec.Name = name;
  // Size counts the padding that Name has lost: "a.txt" with Len 16 takes 32 bytes, and the next
  // header starts there.
  rec.Size = kHeaderSize + rec.Raw.Len;
  return rec;
}

std::string EncodeRecord(const RawEvent& raw, std::string_view name, std::size_t padding) {
  RawEvent header = raw;
  // The caller's Len is replaced: a 5-byte name with padding 11 announces 16.
  header.Len = static_cast<std::uint32_t>(name.size() + padding);
  std::string out(kHeaderSize, '\0');
  std::memcpy(out.data(), &header.Wd, 4);
  std::memcpy(out.data() + 4, &header.Mask, 4);
  std::memcpy(out.data() + 8, &header.Cookie, 4);
  std::memcpy(out.data() + 12, &header.Len, 4);
  out.append(name);
  out.append(padding, '\0');
  return out;
}

}  // namespace zelk::zelknotify
