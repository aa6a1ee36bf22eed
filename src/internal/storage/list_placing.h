// Package-private: placing titles into a kept order of a list by the
// comparison its statement's ORDER BY makes, reading only the sort keys of
// the titles placed and of the members the search meets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/storage/db/value.h"
#include "internal/storage/list_orders.h"
#include "internal/storage/list_statement.h"

namespace zelk::db {
class Conn;
}

namespace zelk::storage {

// The sort keys of titles, by guid, as a list's terms read them.
using SortKeys = std::unordered_map<std::string, std::vector<db::Value>>;

// None when they cannot be read (logged).
std::optional<SortKeys> ReadSortKeys(db::Conn& conn, const std::vector<SortTerm>& sort,
                                     const std::vector<std::string>& guids);

// Below, at or above zero as keys `a` come before, with or after keys `b`
// in the list: the comparison its statement's ORDER BY makes.
int CompareSortKeys(const std::vector<SortTerm>& sort, const std::vector<db::Value>& a,
                    const std::vector<db::Value>& b);

// Where each of `joining` (with their keys) goes in `base`, an order of the
// list whose members' keys are unchanged since it was read: how many members
// come before it. The members' keys are read as the search needs them, one
// statement a step for every title at once, so placing k titles costs about
// k times log2 of the list's length in looked-up rows. None when a member's
// row cannot be read.
std::optional<std::vector<std::size_t>> PlaceAmong(db::Conn& conn, const std::vector<SortTerm>& sort,
                                                   const ListOrders::Kept& base,
                                                   const std::vector<std::string>& joining, const SortKeys& keys);

}  // namespace zelk::storage
