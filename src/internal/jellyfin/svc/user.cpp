/*
 * Builds the current user's record, library views, grouping options and display preferences as
 * JSON. The functions in namespace user collect what a request needs, step by step, and return the
 * first error they meet. They then hand plain values to the builders above them, which cannot
 * report an error. buildViewItem takes the time as an argument, while buildUserInfoResp reads the
 * process clock through GetNowStr.
 */
#include "internal/jellyfin/svc/user.h"

#include "infra/clock/clock.h"
#include "internal/cache/server/server.h"
#include "internal/jellyfin/svc/context.h"
#include "internal/jellyfin/svc/time.h"
#include "internal/service/user.h"

namespace zelk::svc {
namespace {

// The libraries the user may see, in their order; the listing's error
// (-10 while the system is not set up) as an error.
Expected<std::vector<mdbcache::MediaDbInfo>> VisibleLibraries(const std::string& userGuid) {
  // A set outcome means the listing failed, so it is checked before the list is used.
  auto [libraries, outcome] = service::user::GetMediaDBList(userGuid);
  if (outcome) return Fail(Error::Zelk(outcome->Code, outcome->Msg));
  // A structured binding is not moved implicitly on return; without std::move the whole list would
  // be copied.
  return std::move(libraries);
}

// Adds the key only when the text is not empty.
void PutIfNotEmpty(Json& j, const char* key, const std::string& value) {
  // A new key is appended at the end of the ordered object, so the order of the calls is the order
  // of the keys.
  if (!value.empty()) j[key] = value;
}

}  // namespace

Json buildUserInfoResp(const handler::UserInfo& user, const std::string& serverId) {
  return Json{{"Name", user.Username},
              {"ServerId", serverId},
              {"Id", user.Guid},
              {"PrimaryImageTag", ""},
              {"HasPassword", true},
              {"HasConfiguredPassword", true},
              {"HasConfiguredEasyPassword", false},
              {"EnableAutoLogin", false},
              {"LastLoginDate", GetNowStr()},
              {"LastActivityDate", GetNowStr()},
              {"Configuration", UserConfigurationJson("")},
              {"Policy", PolicyJson(true, true)}};
}

// The library's Guid serves as the view's id, its display preferences id, its user data key and
// the start of its picture tag. Name, ServerId, Id, SortName and DisplayPreferencesId disappear
// when their text is empty; the other keys stay.
Json buildViewItem(const mdbcache::MediaDbInfo& library, const std::string& serverId,
                   std::chrono::system_clock::time_point now) {
  using FiveMinutes = std::chrono::duration<std::int64_t, std::ratio<300>>;
  // Rounds down to a multiple of 300 seconds: 10:09:59.999 gives 10:05:00, and 10:10:00 starts a
  // new tag. "DateCreated" below keeps the full time.
  const std::string etag = DateTimeText(std::chrono::floor<FiveMinutes>(now));
  Json item = Json::object();
  PutIfNotEmpty(item, "Name", library.Title);
  PutIfNotEmpty(item, "ServerId", serverId);
  PutIfNotEmpty(item, "Id", library.Guid);
  item["Etag"] = etag;
  item["DateCreated"] = DateTimeText(now);
  PutIfNotEmpty(item, "SortName", library.Title);
  item["EnableMediaSourceDisplay"] = true;
  item["PlayAccess"] = "Full";
  item["IsFolder"] = true;
  item["Type"] = "CollectionFolder";
  item["UserData"] = Json{{"PlaybackPositionTicks", 0}, {"PlayCount", 0}, {"IsFavorite", false}, {"Played", false},
                          {"Key", library.Guid},        {"ItemId", ""}};
  PutIfNotEmpty(item, "DisplayPreferencesId", library.Guid);
  // 16:9 as clients read a 32-bit float.
  item["PrimaryImageAspectRatio"] = 1.7777778;
  // The rounded time is part of the tag, so library "lib" at 10:07 gets "lib-" followed by the
  // text for 10:05:00.
  item["ImageTags"] = Json{{"Primary", library.Guid + "-" + etag}};
  item["ImageBlurHashes"] = Json{{"Primary", Json{{"", ""}}}};
  item["LocationType"] = "FileSystem";
  return item;
}

// Numbers and switches inside "CustomPrefs" are texts ("30000", "False"), unlike those outside it;
// the two entries without a value keep their keys as null.
Json DisplayPreferencesJson() {
  return Json{{"Id", "3ce5b65d-e116-d731-65d1-efc4a30ec35c"},
              {"SortBy", "DateCreated"},
              {"RememberIndexing", false},
              {"PrimaryImageHeight", 250},
              {"PrimaryImageWidth", 250},
              {"CustomPrefs",
               {{"chromecastVersion", "stable"},
                {"skipForwardLength", "30000"},
                {"skipBackLength", "10000"},
                {"enableNextVideoInfoOverlay", "False"},
                {"tvhome", nullptr},
                {"dashboardTheme", nullptr}}},
              {"ScrollDirection", "Horizontal"},
              {"ShowBackdrop", true},
              {"RememberSorting", true},
              {"SortOrder", "Descending"},
              {"ShowSidebar", false},
              {"Client", "emby"}};
}

namespace user {

Expected<Json> Get(const httpserver::Context& c) {
  auto serverId = server::GetId();
  if (!serverId) return Fail(serverId.error());
  auto me = GetUserInfo(c);
  if (!me) return Fail(me.error());
  return buildUserInfoResp(*me, *serverId);
}

Expected<Json> GetViews(const httpserver::Context& c) {
  auto serverId = server::GetId();
  if (!serverId) return Fail(serverId.error());
  auto me = GetUserInfo(c);
  if (!me) return Fail(me.error());
  auto libraries = VisibleLibraries(me->Guid);
  if (!libraries) return Fail(libraries.error());
  // Read once before the loop, so the views of one answer share their date and tag even if a
  // five-minute boundary passes meanwhile.
  const auto now = clock::Now();
  // push_back turns null into an array at the first library. With no libraries null is sent beside
  // a count of 0, whereas GetGroupingOptions starts from an array and sends [].
  Json items = nullptr;
  for (const auto& library : *libraries) items.push_back(buildViewItem(library, *serverId, now));
  return Json{{"Items", std::move(items)},
              {"TotalRecordCount", static_cast<std::int32_t>(libraries->size())},
              {"StartIndex", 0}};
}

// Needs no server id, so unlike GetViews it still answers when that id cannot be read.
Expected<Json> GetGroupingOptions(const httpserver::Context& c) {
  auto me = GetUserInfo(c);
  if (!me) return Fail(me.error());
  auto libraries = VisibleLibraries(me->Guid);
  if (!libraries) return Fail(libraries.error());
  Json options = Json::array();
  for (const auto& library : *libraries) {
    Json one = Json::object();
    PutIfNotEmpty(one, "Name", library.Title);
    PutIfNotEmpty(one, "Id", library.Guid);
    options.push_back(std::move(one));
  }
  return options;
}

}  // namespace user
}  // namespace zelk::svc
