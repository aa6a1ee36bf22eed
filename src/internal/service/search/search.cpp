#include "internal/service/search/search.h"

#include "internal/service/setting/setting.h"

namespace zelk::search {

bool SendIndexItem(IndexItem msg) {
  return Default().SendIndexItem(std::move(msg));
}
bool SendIndexGuid(IndexGuid msg) {
  return Default().SendIndexGuid(std::move(msg));
}
void RunBuildIndex() {
  Default().RunBuildIndex();
}
void StopBuildIndex() {
  Default().Stop();
}
void FlushPendingIndexes() {
  Default().FlushPendingIndexes();
}
Status RebuildIndex() {
  return Default().RebuildIndex();
}
bool IsRebuilding() {
  return Default().IsRebuilding();
}
ZelkSearchResult DoSearch(const ZelkSearchReq& req) {
  return Default().DoSearch(req);
}
Status DelAllIndex() {
  return Default().DelAllIndex();
}
Status DelIndexByGuid(const std::string& guid) {
  return Default().DelIndexByGuid(guid);
}
Status SetIndexDir() {
  return Default().SetIndexDir(setting::GetSearchIndexDir());
}

}  // namespace zelk::search
