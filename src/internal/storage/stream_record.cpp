/*
 * Turns stored media rows into the records the API sends out, copying field by field without
 * touching the rows. Each converter builds a fresh record from a single row, so the calls share no
 * state and may come in any order. A few fields change name on the way, such as the container,
 * which becomes the wrapper, and two are derived: the file name from the path, and the bitmap mark
 * from the codec name.
 */
#include "internal/storage/stream_record.h"

#include "internal/util/paths.h"

namespace zelk::storage {

// Compares contents, so an empty codec name counts as text. MediaStreamToSubtitleStream turns the
// result into the 1 or 0 of IsBitmap.
bool IsBitmapSubtitleCodec(std::string_view codecName) {
  return codecName == "hdmv_pgs_subtitle";
}

vo::FileStream ItemMediaToFileStream(const ItemMedia& m) {
  // The name is the last path element: "/vol1/Movies/A/BDMV/" gives "BDMV", and an empty path
  // gives "." rather than an empty name. Timestamp is the modification time of the file, while
  // CreateTime and UpdateTime are those of the row. PlayError starts empty because the row
  // supplies no value for it.
  return vo::FileStream{.Guid = m.Guid,
                        .Path = m.Path,
                        .FileName = std::string(util::Base(m.Path)),
                        .Size = m.Size,
                        .Timestamp = m.ModTime,
                        .Type = m.Type,
                        .CanPlay = m.CanPlay,
                        .PlayError = {},
                        .CreateTime = m.CreateTime,
                        .UpdateTime = m.UpdateTime,
                        .FileBirthTime = m.FileBirthTime,
                        .ProgressThumbHashDir = m.ProgressThumbHashDir};
}

// The codec type is copied, not checked, so passing a video row is up to the caller. Ext1 goes out
// unchanged, so a reader of the record can still tell a placeholder (-1) or a failed probe (-2)
// from a probed stream (0).
vo::VideoStream MediaStreamToVideoStream(const MediaStream& s) {
  return vo::VideoStream{.MediaGuid = s.MediaGuid,
                         .Title = s.Title,
                         .Guid = s.Guid,
                         .ResolutionType = s.ResolutionType,
                         .ColorRangeType = s.ColorRangeType,
                         .CodecName = s.CodecName,
                         .CodecType = s.CodecType,
                         .ColorRange = s.ColorRange,
                         .Profile = s.Profile,
                         .Index = s.Index,
                         .Width = s.Width,
                         .Height = s.Height,
                         .CodedWidth = s.CodedWidth,
                         .CodedHeight = s.CodedHeight,
                         .DisplayAspectRatio = s.DisplayAspectRatio,
                         .PixFmt = s.PixFmt,
                         .Level = s.Level,
                         .ColorSpace = s.ColorSpace,
                         .ColorTransfer = s.ColorTransfer,
                         .ColorPrimaries = s.ColorPrimaries,
                         .Duration = s.Duration,
                         .DvProfile = s.DvProfile,
                         .Refs = s.Refs,
                         .RFrameRate = s.RFrameRate,
                         .AvgFrameRate = s.AvgFrameRate,
                         .BitsPerRawSample = s.BitsPerRawSample,
                         .Bps = s.Bps,
                         .Progressive = s.Progressive,
                         .BitDepth = s.BitDepth,
                         .Wrapper = s.ContainerFormat,
                         .CreateTime = s.CreateTime,
                         .UpdateTime = s.UpdateTime,
                         .Rotation = s.Rotation,
                         .Ext1 = s.Ext1,
                         .IsBluray = s.IsBluray};
}

void MediaStreamToSubtitleStream(const MediaStream& s, vo::SubtitleStream& out) {
  // Assigning a whole new record drops whatever the target held, so a caller that knows the file
  // size or URL has to set them after this call. Format comes from PixFmt, which holds the
  // subtitle file format on subtitle rows, and ExtraFile from Ext1.
  out = vo::SubtitleStream{.MediaGuid = s.MediaGuid,
                           .Title = s.Title,
                           .Guid = s.Guid,
                           .CodecName = s.CodecName,
                           .CodecType = s.CodecType,
                           .Language = s.Language,
                           .Forced = s.Forced,
                           .Index = s.Index,
                           .IsDefault = s.IsDefault,
                           .IsExternal = s.IsExternal,
                           .Format = s.PixFmt,
                           .ZelkId = s.ZelkId,
                           .SourceId = s.SourceId,
                           .Source = s.Source,
                           .CreateTime = s.CreateTime,
                           .UpdateTime = s.UpdateTime,
                           .ExtraFile = s.Ext1,
                           .IsBitmap = IsBitmapSubtitleCodec(s.CodecName) ? 1 : 0,
                           .FileSize = 0,
                           .Url = {}};
}

}  // namespace zelk::storage
