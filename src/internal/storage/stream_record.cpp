#include "internal/storage/stream_record.h"

#include "internal/util/paths.h"

namespace zelk::storage {

bool IsBitmapSubtitleCodec(std::string_view codecName) {
  return codecName == "hdmv_pgs_subtitle";
}

FileStream ItemMediaToFileStream(const ItemMedia& m) {
  return FileStream{.Guid = m.Guid,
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

VideoStream MediaStreamToVideoStream(const MediaStream& s) {
  return VideoStream{.MediaGuid = s.MediaGuid,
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

void MediaStreamToSubtitleStream(const MediaStream& s, SubtitleStream& out) {
  out = SubtitleStream{.MediaGuid = s.MediaGuid,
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

void to_json(nlohmann::ordered_json& j, const FileStream& v) {
  j = nlohmann::ordered_json{{"guid", v.Guid},
                             {"path", v.Path},
                             {"file_name", v.FileName},
                             {"size", v.Size},
                             {"timestamp", v.Timestamp},
                             {"type", v.Type},
                             {"can_play", v.CanPlay},
                             {"play_error", v.PlayError},
                             {"create_time", v.CreateTime},
                             {"update_time", v.UpdateTime},
                             {"file_birth_time", v.FileBirthTime},
                             {"progress_thumb_hash_dir", v.ProgressThumbHashDir}};
}

void to_json(nlohmann::ordered_json& j, const VideoStream& v) {
  j = nlohmann::ordered_json{{"media_guid", v.MediaGuid},
                             {"title", v.Title},
                             {"guid", v.Guid},
                             {"resolution_type", v.ResolutionType},
                             {"color_range_type", v.ColorRangeType},
                             {"codec_name", v.CodecName},
                             {"codec_type", v.CodecType},
                             {"color_range", v.ColorRange},
                             {"profile", v.Profile},
                             {"index", v.Index},
                             {"width", v.Width},
                             {"height", v.Height},
                             {"coded_width", v.CodedWidth},
                             {"coded_height", v.CodedHeight},
                             {"display_aspect_ratio", v.DisplayAspectRatio},
                             {"pix_fmt", v.PixFmt},
                             {"level", v.Level},
                             {"color_space", v.ColorSpace},
                             {"color_transfer", v.ColorTransfer},
                             {"color_primaries", v.ColorPrimaries},
                             {"duration", v.Duration},
                             {"dv_profile", v.DvProfile},
                             {"refs", v.Refs},
                             {"r_frame_rate", v.RFrameRate},
                             {"avg_frame_rate", v.AvgFrameRate},
                             {"bits_per_raw_sample", v.BitsPerRawSample},
                             {"bps", v.Bps},
                             {"progressive", v.Progressive},
                             {"bit_depth", v.BitDepth},
                             {"wrapper", v.Wrapper},
                             {"create_time", v.CreateTime},
                             {"update_time", v.UpdateTime},
                             {"rotation", v.Rotation},
                             {"ext1", v.Ext1},
                             {"is_bluray", v.IsBluray}};
}

void to_json(nlohmann::ordered_json& j, const SubtitleStream& v) {
  j = nlohmann::ordered_json{{"media_guid", v.MediaGuid},   {"title", v.Title},          {"guid", v.Guid},
                             {"codec_name", v.CodecName},   {"codec_type", v.CodecType}, {"language", v.Language},
                             {"forced", v.Forced},          {"index", v.Index},          {"is_default", v.IsDefault},
                             {"is_external", v.IsExternal}, {"format", v.Format},        {"zelk_id", v.ZelkId},
                             {"source_id", v.SourceId},     {"Source", v.Source},        {"create_time", v.CreateTime},
                             {"update_time", v.UpdateTime}, {"extra_file", v.ExtraFile}, {"is_bitmap", v.IsBitmap},
                             {"file_size", v.FileSize}};
  if (!v.Url.empty()) j["url"] = v.Url;
}

}  // namespace zelk::storage
