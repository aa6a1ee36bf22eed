// Test helpers: a hit-order matcher and a dump of an index's documents.
#pragma once

#include <xapian.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/zelk-media-search/indexmgr/types.h"

namespace zelk::indexmgr::testing {

inline std::vector<std::string> Ids(const std::vector<DocumentMatch>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.ID);
  return out;
}

// The hits begin with the groups in order; within a group any order.
inline ::testing::AssertionResult StartsWithGroups(const std::vector<std::string>& ids,
                                                   const std::vector<std::set<std::string>>& groups) {
  std::size_t at = 0;
  for (const auto& group : groups) {
    std::set<std::string> seen(ids.begin() + static_cast<long>(std::min(at, ids.size())),
                               ids.begin() + static_cast<long>(std::min(at + group.size(), ids.size())));
    if (seen != group) {
      std::string got;
      for (const auto& id : ids) got += id + " ";
      return ::testing::AssertionFailure() << "hits: " << got;
    }
    at += group.size();
  }
  return ::testing::AssertionSuccess();
}

// Every document of the index in dir by its key term: each term with its
// frequency and positions, each value, and the stored data, one per line.
// Document numbers are left out, so two indexes built in different orders
// compare equal when they hold the same documents.
inline std::map<std::string, std::string> DumpDocuments(const std::string& dir) {
  std::map<std::string, std::string> out;
  Xapian::Database db(dir);
  for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
    Xapian::Document doc = db.get_document(*it);
    std::string key, text;
    for (auto t = doc.termlist_begin(); t != doc.termlist_end(); ++t) {
      const std::string term = *t;
      if (term.starts_with("Q")) key = term;
      text += "term " + term + " wdf " + std::to_string(t.get_wdf()) + " at";
      for (auto p = t.positionlist_begin(); p != t.positionlist_end(); ++p) text += " " + std::to_string(*p);
      text += "\n";
    }
    for (auto v = doc.values_begin(); v != doc.values_end(); ++v)
      text += "value " + std::to_string(v.get_valueno()) + " " + *v + "\n";
    text += "data " + doc.get_data() + "\n";
    out[key] = text;
  }
  return out;
}

}  // namespace zelk::indexmgr::testing
