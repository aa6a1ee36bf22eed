// Routes whose handlers are not built yet answer 501, so that a client sees
// a plain refusal instead of the front end's page. A handler that lands
// takes its line out of here.
#include <nlohmann/json.hpp>

#include "internal/jellyfin/controller.h"

namespace zelk::jellyfin {
namespace {

void NotBuiltYet(Context& c) {
  c.JSON(501, nlohmann::ordered_json{{"error", "Not Implemented"}});
}

}  // namespace

void users::PlayedItems(Context& c) {
  NotBuiltYet(c);
}
void users::DeletePlayedItems(Context& c) {
  NotBuiltYet(c);
}
void videos::GetStream(Context& c) {
  NotBuiltYet(c);
}
void videos::GetStreamAny(Context& c) {
  NotBuiltYet(c);
}
void videos::GetSubtitle(Context& c) {
  NotBuiltYet(c);
}
void sessions::Playing(Context& c) {
  NotBuiltYet(c);
}
void sessions::PlayingProgress(Context& c) {
  NotBuiltYet(c);
}
void sessions::PlayingStopped(Context& c) {
  NotBuiltYet(c);
}

}  // namespace zelk::jellyfin
