/*
 * Translates the playback records to and from the service's JSON. The ToJson overloads build
 * requests with their members in the order written here, and the ReadJson overloads fill results
 * from an answer through a jsonx::Reader. Stream results go both ways, so the two sides must keep
 * the same member names. ForLog turns such JSON into log text after blanking the header values in
 * it.
 */
#include "internal/pkg/mediasrv/play_records.h"

namespace zelk::mediasrv {
namespace {

// Members that the wire leaves out when they hold their zero value.
template <typename T>
void PutUnlessEmpty(OrderedJson& o, const char* key, const T& v) {
  // T{} is the zero value of the member's own type: "" for a string, 0 for a number, false for a
  // flag. A false forcedSDR is therefore left out, not sent as false.
  if (v != T{}) o[key] = v;
}

// Walks objects and arrays to any depth and changes them in place, so a header inside
// directLinkInfo is found as well as one at the top. Empty headers stay as they are, which lets
// the log show that none was given.
void Redact(OrderedJson& v) {
  if (v.is_object()) {
    for (auto& [key, member] : v.items()) {
      // The type test has to come first, since get_ref throws when the value is not a string.
      if (key == "header" && member.is_string() && !member.get_ref<const std::string&>().empty()) {
        member = "<redacted>";
      } else if (key == "header" && member.is_object() && !member.empty()) {
        member = "<redacted>";
      } else {
        // Plain values end the recursion here: they are neither object nor array, so the call does
        // nothing.
        Redact(member);
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) Redact(item);
  }
}

}  // namespace

// All members are written even when empty. Leaving out a direct link altogether is up to the
// record that contains it.
OrderedJson ToJson(const DirectLinkInfo& v) {
  return OrderedJson{{"header", v.Header}, {"fileSize", v.FileSize}, {"rangeSize", v.RangeSize}};
}

OrderedJson ToJson(const PlayQuality& v) {
  return OrderedJson{{"resolution", v.Resolution}, {"bitrate", v.Bitrate}};
}

// Mixes two rules. The start time and the stream indexes are assigned directly, because 0 is a
// value the service must see; the rest is dropped when empty. With audioIndex 0 and no
// audioEncoder, the text has "audioIndex":0 and no audioEncoder member.
OrderedJson ToJson(const GetPlayLinkReq& v) {
  OrderedJson o = OrderedJson::object();
  PutUnlessEmpty(o, "req", v.Req);
  PutUnlessEmpty(o, "reqid", v.Reqid);
  PutUnlessEmpty(o, "file", v.File);
  o["startTimestamp"] = v.StartTimestamp;
  o["videoIndex"] = v.VideoIndex;
  PutUnlessEmpty(o, "videoEncoder", v.VideoEncoder);
  o["audioIndex"] = v.AudioIndex;
  PutUnlessEmpty(o, "audioEncoder", v.AudioEncoder);
  PutUnlessEmpty(o, "channels", v.Channels);
  o["subtitleIndex"] = v.SubtitleIndex;
  // An unset quality leaves no member behind, not even a null; the same goes for directLinkInfo
  // below.
  if (v.Quality) o["quality"] = ToJson(*v.Quality);
  PutUnlessEmpty(o, "forcedSDR", v.ForcedSDR);
  PutUnlessEmpty(o, "isDirectLink", v.IsDirectLink);
  if (v.DirectLinkInfo) o["directLinkInfo"] = ToJson(*v.DirectLinkInfo);
  PutUnlessEmpty(o, "keyFrameInterval", v.KeyFrameInterval);
  return o;
}

// The first five members are sent even when empty, so an unset reqid appears as "". Only newUrl
// and header are left out when they have no value.
OrderedJson ToJson(const RecordReq& v) {
  OrderedJson o{{"req", v.Req},
                {"reqid", v.Reqid},
                {"isDirect", v.IsDirect},
                {"playLink", v.PlayLink},
                {"timestamp", v.Timestamp}};
  PutUnlessEmpty(o, "newUrl", v.NewUrl);
  PutUnlessEmpty(o, "header", v.Header);
  return o;
}

OrderedJson ToJson(const MediaQueryReq& v) {
  return OrderedJson{{"req", v.Req}, {"reqid", v.Reqid}, {"file", v.File}};
}

// Unlike in the play link request, a missing direct link is sent as an explicit null, and false
// flags are sent too, so the set of members is the same for every request.
OrderedJson ToJson(const ZelkStreamReq& v) {
  return OrderedJson{{"req", v.Req},
                     {"reqid", v.Reqid},
                     {"file", v.File},
                     {"isDirectLink", v.IsDirectLink},
                     {"directLinkInfo", v.DirectLinkInfo ? ToJson(*v.DirectLinkInfo) : OrderedJson(nullptr)},
                     {"detectKeyFrameInterval", v.DetectKeyFrameInterval}};
}

OrderedJson ToJson(const DownloadReq& v) {
  return OrderedJson{
      {"req", v.Req}, {"reqid", v.Reqid}, {"playLink", v.PlayLink}, {"file", v.File}, {"range", v.Range}};
}

// Writes a probe result in the form that ReadJson below accepts. The names are not uniform across
// stream kinds: the video rate is "bitRate" and the audio rate "bitrate", and both sides must keep
// that difference.
OrderedJson ToJson(const ZelkStreamResult& v) {
  // Stays null when the result has no stream information, which keeps "not known" apart from
  // "known, but without streams".
  OrderedJson info = nullptr;
  if (v.StreamInfo) {
    info = OrderedJson::object();
    // Created as arrays up front, so a file without subtitles gives [] and not null.
    OrderedJson video = OrderedJson::array(), audio = OrderedJson::array(), subtitle = OrderedJson::array();
    for (const auto& s : v.StreamInfo->Video) {
      video.push_back(OrderedJson{{"index", s.Index},
                                  {"codecName", s.CodecName},
                                  {"profile", s.Profile},
                                  {"level", s.Level},
                                  {"width", s.Width},
                                  {"height", s.Height},
                                  {"displayAspectRatio", s.DisplayAspectRatio},
                                  {"bitRate", s.BitRate},
                                  {"framerate", s.Framerate},
                                  {"duration", s.Duration},
                                  {"pixelFormat", s.PixelFormat},
                                  {"title", s.Title},
                                  {"colorRange", s.ColorRange},
                                  {"colorSpace", s.ColorSpace},
                                  {"colorTransfer", s.ColorTransfer},
                                  {"colorPrimaries", s.ColorPrimaries},
                                  {"dynamicRange", s.DynamicRange},
                                  {"isDefault", s.IsDefault},
                                  {"refs", s.Refs},
                                  {"rotation", s.Rotation},
                                  {"progressive", s.Progressive},
                                  {"bitDepth", s.BitDepth},
                                  {"dvProfile", s.DvProfile},
                                  {"keyFrameInterval", s.KeyFrameInterval}});
    }
    for (const auto& s : v.StreamInfo->Audio) {
      audio.push_back(OrderedJson{{"index", s.Index},
                                  {"codecName", s.CodecName},
                                  {"profile", s.Profile},
                                  {"language", s.Language},
                                  {"sampleRate", s.SampleRate},
                                  {"title", s.Title},
                                  {"bitsPerSample", s.BitsPerSample},
                                  {"channels", s.Channels},
                                  {"channelLayout", s.ChannelLayout},
                                  {"bitrate", s.Bitrate},
                                  {"duration", s.Duration},
                                  {"forced", s.Forced},
                                  {"isDefault", s.IsDefault}});
    }
    for (const auto& s : v.StreamInfo->Subtitle) {
      subtitle.push_back(OrderedJson{{"index", s.Index},
                                     {"codecName", s.CodecName},
                                     {"language", s.Language},
                                     {"duration", s.Duration},
                                     {"title", s.Title},
                                     {"forced", s.Forced},
                                     {"isDefault", s.IsDefault}});
    }
    // Assigned after the loops have filled them, and moved because the lists are not used again.
    // The order of these lines is the order in the output.
    info["video"] = std::move(video);
    info["audio"] = std::move(audio);
    info["subtitle"] = std::move(subtitle);
  }
  return OrderedJson{{"result", v.Result},     {"reqid", v.Reqid},
                     {"quality", v.Quality},   {"containerFormat", v.ContainerFormat},
                     {"isBluray", v.IsBluray}, {"streamInfo", std::move(info)},
                     {"errno", v.Errno},       {"errmsg", v.Errmsg}};
}

// The chain works on one reader, and each name must match the service's spelling exactly, as it is
// the only link between the JSON member and the field.
void ReadJson(jsonx::Reader& r, GetPlayLinkResult& v) {
  r.Field("result", v.Result)
      .Field("reqid", v.Reqid)
      .Field("playLink", v.PlayLink)
      .Field("hlsTime", v.HlsTime)
      .Field("nonfatalErrno", v.NonfatalErrno)
      .Field("videoEncoder", v.VideoEncoder)
      .Field("notSupportedResolution", v.NotSupportedResolution)
      .Field("supportedHighestResolution", v.SupportedHighestResolution)
      .Field("selectedAudioIndex", v.SelectedAudioIndex)
      .Field("selectedSubtitleIndex", v.SelectedSubtitleIndex)
      .Field("keyFrameInterval", v.KeyFrameInterval)
      .Field("errno", v.Errno)
      .Field("errmsg", v.Errmsg);
}

// errno and errmsg are read alongside result, so a refusal keeps the details that the caller puts
// into its error text.
void ReadJson(jsonx::Reader& r, QuitRes& v) {
  r.Field("result", v.Result).Field("reqid", v.Reqid).Field("errno", v.Errno).Field("errmsg", v.Errmsg);
}

// Has to list the same members as the video part of ToJson above; one added on only one side would
// be lost when a result is written and read back.
void ReadJson(jsonx::Reader& r, ZelkVideoStream& v) {
  r.Field("index", v.Index)
      .Field("codecName", v.CodecName)
      .Field("profile", v.Profile)
      .Field("level", v.Level)
      .Field("width", v.Width)
      .Field("height", v.Height)
      .Field("displayAspectRatio", v.DisplayAspectRatio)
      .Field("bitRate", v.BitRate)
      .Field("framerate", v.Framerate)
      .Field("duration", v.Duration)
      .Field("pixelFormat", v.PixelFormat)
      .Field("title", v.Title)
      .Field("colorRange", v.ColorRange)
      .Field("colorSpace", v.ColorSpace)
      .Field("colorTransfer", v.ColorTransfer)
      .Field("colorPrimaries", v.ColorPrimaries)
      .Field("dynamicRange", v.DynamicRange)
      .Field("isDefault", v.IsDefault)
      .Field("refs", v.Refs)
      .Field("rotation", v.Rotation)
      .Field("progressive", v.Progressive)
      .Field("bitDepth", v.BitDepth)
      .Field("dvProfile", v.DvProfile)
      .Field("keyFrameInterval", v.KeyFrameInterval);
}

// Note "bitrate" in lower case here, against "bitRate" for video.
void ReadJson(jsonx::Reader& r, ZelkAudioStream& v) {
  r.Field("index", v.Index)
      .Field("codecName", v.CodecName)
      .Field("profile", v.Profile)
      .Field("language", v.Language)
      .Field("sampleRate", v.SampleRate)
      .Field("title", v.Title)
      .Field("bitsPerSample", v.BitsPerSample)
      .Field("channels", v.Channels)
      .Field("channelLayout", v.ChannelLayout)
      .Field("bitrate", v.Bitrate)
      .Field("duration", v.Duration)
      .Field("forced", v.Forced)
      .Field("isDefault", v.IsDefault);
}

void ReadJson(jsonx::Reader& r, ZelkSubtitleStream& v) {
  r.Field("index", v.Index)
      .Field("codecName", v.CodecName)
      .Field("language", v.Language)
      .Field("duration", v.Duration)
      .Field("title", v.Title)
      .Field("forced", v.Forced)
      .Field("isDefault", v.IsDefault);
}

// Each list is read element by element with the overload for its stream type, so a change to a
// stream's members belongs there and not here.
void ReadJson(jsonx::Reader& r, ZelkStreamInfo& v) {
  r.Field("video", v.Video).Field("audio", v.Audio).Field("subtitle", v.Subtitle);
}

// Counterpart of the ToJson that may write streamInfo as null, so code that uses the result has to
// test StreamInfo before following it.
void ReadJson(jsonx::Reader& r, ZelkStreamResult& v) {
  r.Field("result", v.Result)
      .Field("reqid", v.Reqid)
      .Field("quality", v.Quality)
      .Field("containerFormat", v.ContainerFormat)
      .Field("isBluray", v.IsBluray)
      .Field("streamInfo", v.StreamInfo)
      .Field("errno", v.Errno)
      .Field("errmsg", v.Errmsg);
}

// Takes the value by copy, so blanking the headers does not touch the JSON that is sent. The order
// matters: dumping first would put the header values into the text. A header "a: b" comes out as
// "<redacted>" while file and the other members stay readable.
std::string ForLog(OrderedJson value) {
  Redact(value);
  return value.dump();
}

}  // namespace zelk::mediasrv
