// Favourites (table item_user_favorite): the catalogue items and people a
// user has marked. A person is stored under its zelk_id with item type
// "Person". The table has no unique constraint; the API checks for an
// existing row before it adds one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/storage.h"
#include "internal/storage/tag.h"

namespace zelk::db {
template <class R>
class Mapping;
}

namespace zelk::storage {

struct ItemUserFavorite {
  std::string UserGuid{};
  std::string ItemGuid{};
  std::string ItemType{};  // the item's type, or "Person"
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

struct FavoriteSum {
  std::string ItemType{};
  std::int64_t Count = 0;
};

// What the favourites list and count select.
struct FavoriteQuery {
  std::string UserGuid{};
  // The libraries the user may see; people are listed whatever they are.
  std::vector<std::string> LibraryGuids{};
  // Each keeps favourites that carry the tag (Tag and Type are read).
  std::vector<ItemTag> Tags{};
  // "1": watched items only; "0": items not watched (people left out); any
  // other non-empty text: no condition, but the play record is joined.
  std::string Watched{};
  // Item types to keep; empty keeps all.
  std::vector<std::string> Types{};
};

// The user's favourite row for the item (UserGuid and ItemGuid read), or none.
std::optional<ItemUserFavorite> GetUserFavorite(const std::string& userGuid, const std::string& itemGuid);
// Which of the items the user has marked (ItemGuid read); empty for an empty
// list and on failure (logged).
std::vector<ItemUserFavorite> GetUserFavoriteList(const std::string& userGuid,
                                                  const std::vector<std::string>& itemGuids);
// Counts the joined rows of the favourites query; 0 on failure (logged).
std::int64_t CountAllUserAccessFavorite(const FavoriteQuery& query);
// One page of distinct favourites (ItemGuid and ItemType read). Order: people
// by name when the types are exactly {"Person"} and the sort column is
// "sort_title"; the favourite's update_time or create_time when the sort
// column is empty or one of those (newest first by default); else the column
// of the item. An unusable sort column or direction counts as not given.
std::vector<ItemUserFavorite> GetAllUserAccessFavoriteList(const FavoriteQuery& query, SqlLimitReq limit);
// Favourites per item type, over every library; empty on failure (logged).
std::vector<FavoriteSum> SumUserFavorite(const std::string& userGuid);
// Inserts the row unless the user already has one for the item, as one
// statement under the write lock, so two concurrent adds store one row.
// True when the row was added, false when it existed; the error when the
// write failed.
Expected<bool> CreateUserFavoriteIfAbsent(const ItemUserFavorite& row);
// The user's rows for the item, under the write lock.
Status DelItemFavorite(const std::string& itemGuid, const std::string& userGuid);
// Every user's rows for the item, under the write lock.
Status DelItemFavoriteByItemGuid(const std::string& itemGuid);

const db::Mapping<ItemUserFavorite>& ItemUserFavoriteMapping();

}  // namespace zelk::storage
