// The API's records of a media file and its streams, built from the stored
// rows by pure converters (no database, no failure).
#pragma once

#include <string_view>

#include "internal/model/vo/stream.h"
#include "internal/storage/media_file.h"
#include "internal/storage/stream.h"

namespace zelk::storage {

// Whether subtitles of this codec are pictures rather than text (exact,
// case-sensitive name; the set holds "hdmv_pgs_subtitle" and never changes).
bool IsBitmapSubtitleCodec(std::string_view codecName);

vo::FileStream ItemMediaToFileStream(const ItemMedia& media);
vo::VideoStream MediaStreamToVideoStream(const MediaStream& stream);
// Overwrites all of `out`: the fields taken from the row are set, the others
// (file size, URL) are cleared.
void MediaStreamToSubtitleStream(const MediaStream& stream, vo::SubtitleStream& out);

}  // namespace zelk::storage
