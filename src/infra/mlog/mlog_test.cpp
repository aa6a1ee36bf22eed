/*
 * Checks which log entry GetLogger answers for task contexts and for a simple request context, by
 * comparing the entry's fields. A table covers contexts with and without a usable logger; the
 * later tests cover added fields, contexts derived from one another, and one context shared by
 * several threads.
 */
#include "infra/mlog/mlog.h"

#include <gtest/gtest.h>

#include <any>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zelk::mlog {
namespace {

using Fields = zlog::Logger::Fields;

// A request context as the HTTP layer keeps one: named values.
struct RequestValues {
  std::map<std::string, std::any, std::less<>> values;
  void Set(std::string key, std::any value) { values[std::move(key)] = std::move(value); }
  const std::any* Get(std::string_view key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  }
};

TEST(GetLoggerTest, TheContextsEntryOrAFreshOne) {
  const zlog::Entry file = zlog::Entry().WithField("file", "/vol1/a.mkv");
  struct Case {
    const char* name;
    Context ctx;
    Fields want;
  } cases[] = {
      {"no values", Context(), {}},
      {"other values only", Context().With("user", 7), {}},
      {"a logger", WithLogger(Context().With("user", 7), file), {{"file", "/vol1/a.mkv"}}},
      // Same name, another kind of value: not a logger.
      {"text under the name", Context().With("logger", std::string("x")), {}},
      {"plain entry under the name", Context().With("logger", file), {}},
  };
  // A fresh entry has no fields, so an empty `want` shows that the fallback was taken.
  for (const auto& c : cases) EXPECT_EQ(GetLogger(c.ctx).Fields(), c.want) << c.name;
}

TEST(GetLoggerTest, FieldsAreAddedToACopy) {
  const Context ctx = WithLogger(Context(), zlog::Entry().WithField("file", "a"));
  EXPECT_EQ(GetLogger(ctx, {{"mergeItemByGuid", "g1"}}).Fields(), (Fields{{"file", "a"}, {"mergeItemByGuid", "g1"}}));
  EXPECT_EQ(GetLogger(Context(), {{"mergeItemByGuid", "g1"}}).Fields(), (Fields{{"mergeItemByGuid", "g1"}}));
  EXPECT_EQ(GetLogger(ctx).Fields(), (Fields{{"file", "a"}}));  // the context's entry is unchanged
}

TEST(GetLoggerTest, ContextsAreValuesAndRequestsWorkToo) {
  const Context base = Context().With("a", 1);
  const Context withLogger = WithLogger(base, zlog::Entry().WithField("k", "v"));
  // With wrote the logger into a copy of the map, so `base` still lacks it while `withLogger` also
  // keeps "a".
  EXPECT_EQ(base.Get(kLoggerKey), nullptr);
  ASSERT_NE(withLogger.Get("a"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*withLogger.Get("a")), 1);

  RequestValues request;
  EXPECT_TRUE(GetLogger(request).Fields().empty());
  SetLogger(request, zlog::Entry().WithField("route", "/v/api"));
  EXPECT_EQ(GetLogger(request).Fields(), (Fields{{"route", "/v/api"}}));
}

TEST(GetLoggerConcurrencyTest, ASharedContextIsReadFromManyThreads) {
  const Context ctx = WithLogger(Context(), zlog::Entry().WithField("file", "a"));
  // Declared after `ctx`, so the threads are joined by their destructors before the context they
  // hold by reference goes.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ctx, t] {
      for (int i = 0; i < 1000; ++i) {
        const Context mine = ctx.With("n", t);
        // The two fields are "file" from the shared entry and "i" added here; "n" is a value of
        // the context, not a log field, so it does not count.
        EXPECT_EQ(GetLogger(mine, {{"i", std::to_string(i)}}).Fields().size(), 2u);
      }
    });
  }
}

}  // namespace
}  // namespace zelk::mlog
