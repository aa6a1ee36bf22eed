/*
 * Turns the stream answer and its parts into ordered JSON. Converting a StreamResp starts at the
 * last overload, and nlohmann finds the overload of each nested record by argument-dependent
 * lookup, for vector elements too. Members come out in the order they are inserted, so the order
 * of the statements is part of the output. Members that may be missing are added by separate
 * statements after the initial list, through PutIfSet inside the records and through emptiness
 * tests in the answer itself.
 */
#include "internal/model/vo/stream.h"

namespace zelk::vo {

namespace {

using Json = nlohmann::ordered_json;

// Writes the member only when the value differs from a default-constructed T, so an empty string
// or a 0 leaves no key at all. A reader of the JSON therefore cannot tell a 0 from a value that
// was never set.
template <typename T>
void PutIfSet(Json& j, const char* key, const T& value) {
  if (value != T{}) j[key] = value;
}

}  // namespace

// Each key is written even when its value is empty or 0. The list is kept by hand: a field added
// to the struct reaches the JSON only once it is added here, and the test's count of 12 members
// has to follow.
void to_json(Json& j, const FileStream& v) {
  j = Json{{"guid", v.Guid},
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

void to_json(Json& j, const VideoStream& v) {
  j = Json{{"media_guid", v.MediaGuid},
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

void to_json(Json& j, const AudioStream& v) {
  j = Json{{"media_guid", v.MediaGuid},
           {"title", v.Title},
           {"guid", v.Guid},
           {"audio_type", v.AudioType},
           {"codec_name", v.CodecName},
           {"codec_type", v.CodecType},
           {"language", v.Language},
           {"channels", v.Channels},
           {"profile", v.Profile},
           {"sample_rate", v.SampleRate},
           {"is_default", v.IsDefault},
           {"channel_layout", v.ChannelLayout},
           {"duration", v.Duration},
           {"index", v.Index},
           {"bits_per_raw_sample", v.BitsPerRawSample},
           {"bps", v.Bps},
           {"create_time", v.CreateTime},
           {"update_time", v.UpdateTime},
           {"is_fake", v.IsFake}};
}

// The key "Source" is capitalised unlike its neighbours, and the test reads it under that
// spelling.
void to_json(Json& j, const SubtitleStream& v) {
  j = Json{{"media_guid", v.MediaGuid},   {"title", v.Title},          {"guid", v.Guid},
           {"codec_name", v.CodecName},   {"codec_type", v.CodecType}, {"language", v.Language},
           {"forced", v.Forced},          {"index", v.Index},          {"is_default", v.IsDefault},
           {"is_external", v.IsExternal}, {"format", v.Format},        {"zelk_id", v.ZelkId},
           {"source_id", v.SourceId},     {"Source", v.Source},        {"create_time", v.CreateTime},
           {"update_time", v.UpdateTime}, {"extra_file", v.ExtraFile}, {"is_bitmap", v.IsBitmap},
           {"file_size", v.FileSize}};
  PutIfSet(j, "url", v.Url);
}

void to_json(Json& j, const Quality& v) {
  // The list stops before url because url is optional yet has to precede is_m3u8. With Url "u" and
  // ExpiredAt 900 the keys run bitrate, resolution, progressive, url, is_m3u8, expired_at; a
  // default Quality ends at is_m3u8.
  j = Json{{"bitrate", v.Bitrate}, {"resolution", v.Resolution}, {"progressive", v.Progressive}};
  PutIfSet(j, "url", v.Url);
  j["is_m3u8"] = v.IsM3u8;
  PutIfSet(j, "expired_at", v.ExpiredAt);
}

void to_json(Json& j, const StorageInfoItem& v) {
  j = Json{{"dav_username", v.DavUsername},
           {"valid", v.Valid},
           {"disabled", v.Disabled},
           {"cloud_storage_type", v.CloudStorageType},
           {"cloud_nick_name", v.CloudNickName}};
  PutIfSet(j, "fssize", v.Fssize);
  PutIfSet(j, "frsize", v.Frsize);
  PutIfSet(j, "fusize", v.Fusize);
  // Assigned directly so that false is written too; PutIfSet would drop it. Its place puts the key
  // between fusize and baidu_uk.
  j["is_vip"] = v.IsVip;
  PutIfSet(j, "baidu_uk", v.BaiduUK);
  PutIfSet(j, "baidu_vip_pay_link", v.BaiduVipPayLink);
  PutIfSet(j, "baidu_vip_wap_pay_link", v.BaiduVipWapPayLink);
  PutIfSet(j, "quark_vip_type", v.QuarkVipType);
  PutIfSet(j, "quark_pc_pay_link", v.QuarkPcPayLink);
  PutIfSet(j, "quark_wap_pay_link", v.QuarkWapPayLink);
}

void to_json(Json& j, const StreamResp& v) {
  j = Json{{"file_stream", v.FileStream}};
  if (v.VideoStream) j["video_stream"] = *v.VideoStream;
  if (!v.AudioStreams.empty()) j["audio_streams"] = v.AudioStreams;
  if (!v.SubtitleStreams.empty()) j["subtitle_streams"] = v.SubtitleStreams;
  if (!v.Qualities.empty()) j["qualities"] = v.Qualities;
  // Absence is written as null here instead of being left out. Both branches are spelled as Json
  // because the conditional needs one common type.
  j["cloud_storage_info"] = v.CloudStorageInfo ? Json(*v.CloudStorageInfo) : Json(nullptr);
  if (!v.Header.empty()) j["header"] = v.Header;
  if (!v.DirectLinkQualities.empty()) j["direct_link_qualities"] = v.DirectLinkQualities;
  if (!v.DirectLinkAudioStreams.empty()) j["direct_link_audio_streams"] = v.DirectLinkAudioStreams;
  if (v.DirectLinkErrorInfo) j["direct_link_error_info"] = v.DirectLinkErrorInfo->ToJson();
}

}  // namespace zelk::vo
