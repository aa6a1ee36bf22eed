/*
 * Builds two JSON records of a user, the configuration and the policy, from literals and the few
 * arguments the caller passes. Both functions are pure: they read no clock, cache or database, so
 * equal arguments give equal objects. The Json type is nlohmann's ordered_json, which writes keys
 * in the order they are inserted, so the order of the entries below is the order a client
 * receives.
 */
#include "internal/jellyfin/svc/records.h"

namespace zelk::svc {

// castReceiverId goes in as it is: an empty text still writes the key, with "" as its value.
Json UserConfigurationJson(const std::string& castReceiverId) {
  // An explicit array, because a default-constructed Json is null and would be written as null
  // instead of [].
  const Json none = Json::array();
  // Every entry is a pair that starts with a string, which makes nlohmann read the braces as an
  // object. A single entry of another shape would turn the whole value into an array.
  return Json{{"PlayDefaultAudioTrack", true},      {"SubtitleLanguagePreference", ""},
              {"DisplayMissingEpisodes", false},    {"GroupedFolders", none},
              {"SubtitleMode", "Default"},          {"DisplayCollectionsView", false},
              {"EnableLocalPassword", false},       {"OrderedViews", none},
              {"LatestItemsExcludes", none},        {"MyMediaExcludes", none},
              {"HidePlayedInLatest", true},         {"RememberAudioSelections", true},
              {"RememberSubtitleSelections", true}, {"EnableNextEpisodeAutoPlay", true},
              {"CastReceiverId", castReceiverId}};
}

// The two flags are independent, and the set of keys is the same for all four combinations.
Json PolicyJson(bool isAdministrator, bool allowedTagsNull) {
  const Json none = Json::array();
  // "AllowedTags" is the one value whose JSON type varies: PolicyJson(true, true) writes null,
  // PolicyJson(true, false) writes [].
  return Json{{"IsAdministrator", isAdministrator},
              {"IsHidden", true},
              {"EnableCollectionManagement", false},
              {"EnableSubtitleManagement", false},
              {"EnableLyricManagement", false},
              {"IsDisabled", false},
              {"BlockedTags", none},
              {"AllowedTags", allowedTagsNull ? Json(nullptr) : none},
              {"EnableUserPreferenceAccess", true},
              {"AccessSchedules", none},
              {"BlockUnratedItems", none},
              {"EnableRemoteControlOfOtherUsers", true},
              {"EnableSharedDeviceControl", true},
              {"EnableRemoteAccess", true},
              {"EnableLiveTvManagement", true},
              {"EnableLiveTvAccess", true},
              {"EnableMediaPlayback", true},
              {"EnableAudioPlaybackTranscoding", true},
              {"EnableVideoPlaybackTranscoding", true},
              {"EnablePlaybackRemuxing", true},
              {"ForceRemoteSourceTranscoding", false},
              {"EnableContentDeletion", true},
              {"EnableContentDeletionFromFolders", none},
              {"EnableContentDownloading", true},
              {"EnableSyncTranscoding", true},
              {"EnableMediaConversion", true},
              {"EnabledDevices", none},
              {"EnableAllDevices", true},
              {"EnabledChannels", none},
              {"EnableAllChannels", true},
              {"EnabledFolders", none},
              {"EnableAllFolders", true},
              {"InvalidLoginAttemptCount", 0},
              {"LoginAttemptsBeforeLockout", -1},
              {"MaxActiveSessions", 0},
              {"EnablePublicSharing", true},
              {"BlockedMediaFolders", none},
              {"BlockedChannels", none},
              {"RemoteClientBitrateLimit", 0},
              {"AuthenticationProviderId", "Jellyfin.Server.Implementations.Users.DefaultAuthenticationProvider"},
              {"PasswordResetProviderId", "Jellyfin.Server.Implementations.Users.DefaultPasswordResetProvider"},
              {"SyncPlayAccess", "CreateAndJoinGroups"}};
}

}  // namespace zelk::svc
