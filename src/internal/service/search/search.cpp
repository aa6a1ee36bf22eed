/*
 * Forwards the package's free functions to whichever IndexService is bound at the moment of the
 * call. Each function looks the service up once and keeps no pointer afterwards, so a later call
 * follows a changed binding while a call under way stays with the service it found.
 */
#include "internal/service/search/search.h"

#include "internal/service/setting/setting.h"

namespace zelk::search {

namespace {

// What a call answers without a bound service: a search finds nothing with
// the code the media index gives while it has no directory.
constexpr int kUnboundSearchCode = 3;
constexpr const char* kNoIndexService = "the search index service is not running";

}  // namespace

bool SendIndexItem(IndexItem msg) {
  IndexService* service = BoundService();
  // The message is moved on only when a service is bound; otherwise it ends with this call.
  return service != nullptr && service->SendIndexItem(std::move(msg));
}
bool SendIndexGuid(IndexGuid msg) {
  IndexService* service = BoundService();
  return service != nullptr && service->SendIndexGuid(std::move(msg));
}
void RunBuildIndex() {
  if (IndexService* service = BoundService()) service->RunBuildIndex();
}
void StopBuildIndex() {
  // Reaches the service bound now, so the one RunBuildIndex is serving must still be bound for its
  // loop to be stopped.
  if (IndexService* service = BoundService()) service->Stop();
}
void FlushPendingIndexes() {
  if (IndexService* service = BoundService()) service->FlushPendingIndexes();
}
Status RebuildIndex() {
  IndexService* service = BoundService();
  if (service == nullptr) return Fail(kNoIndexService);
  return service->RebuildIndex();
}
bool IsRebuilding() {
  IndexService* service = BoundService();
  return service != nullptr && service->IsRebuilding();
}
ZelkSearchResult DoSearch(const ZelkSearchReq& req) {
  IndexService* service = BoundService();
  if (service == nullptr) return ZelkSearchResult{.Code = kUnboundSearchCode};
  return service->DoSearch(req);
}
Status DelAllIndex() {
  IndexService* service = BoundService();
  if (service == nullptr) return Fail(kNoIndexService);
  return service->DelAllIndex();
}
Status DelIndexByGuid(const std::string& guid) {
  IndexService* service = BoundService();
  if (service == nullptr) return Fail(kNoIndexService);
  return service->DelIndexByGuid(guid);
}
Status SetIndexDir() {
  IndexService* service = BoundService();
  if (service == nullptr) return Fail(kNoIndexService);
  // The directory is read from the settings at this call, so a later change of it reaches the
  // index only through another call.
  return service->SetIndexDir(setting::GetSearchIndexDir());
}

}  // namespace zelk::search
