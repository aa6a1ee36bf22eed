// The descriptions of the 24 tables of the library database.
#pragma once

#include <string_view>
#include <vector>

#include "internal/storage/db/schema.h"

namespace zelk::storage::tables {

// The condition that selects the library rows of the item table, written the
// same in the reads of the libraries and in the index that serves them.
inline constexpr char kLibraryRows[] = "type = 'MediaDB'";

const db::TableDef& Item();
const db::TableDef& ItemAncestor();
const db::TableDef& ItemMedia();
const db::TableDef& KeptMedia();
const db::TableDef& ItemPerson();
const db::TableDef& ItemTag();
const db::TableDef& ItemUser();
const db::TableDef& ItemUserFavorite();
const db::TableDef& ItemUserPlay();
const db::TableDef& MediaDelete();
const db::TableDef& MediaProperty();
const db::TableDef& MediaServer();
const db::TableDef& MediaStream();
const db::TableDef& MediadbConfig();
const db::TableDef& Permission();
const db::TableDef& Person();
const db::TableDef& Schedule();
const db::TableDef& SysMetadata();
const db::TableDef& Tag();
const db::TableDef& User();
const db::TableDef& UserPermission();
const db::TableDef& UserSource();
const db::TableDef& DownloadTask();
const db::TableDef& ItemPlayConfig();

// The tables a new database gets, in creation order.
const std::vector<const db::TableDef*>& FirstRun();
// The tables migrated at every start.
const std::vector<const db::TableDef*>& EveryStart();
// All 24.
const std::vector<const db::TableDef*>& All();

// The tables of All() that the statement `sql` reads: those whose names stand
// in it as whole words. A kept read is current while none of them changes, so
// a join added to a statement brings its table in by itself.
std::vector<std::string_view> ReadBy(std::string_view sql);

}  // namespace zelk::storage::tables
