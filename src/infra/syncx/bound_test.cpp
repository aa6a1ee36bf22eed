#include "infra/syncx/bound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelk::syncx {
namespace {

TEST(BoundTest, BindingsNest) {
  Bound<int> slot;
  int a = 1, b = 2;
  EXPECT_EQ(slot.Get(), nullptr);
  {
    Bound<int>::Binding outer(slot, a);
    EXPECT_EQ(slot.Get(), &a);
    {
      Bound<int>::Binding inner(slot, b);
      EXPECT_EQ(slot.Get(), &b);
    }
    EXPECT_EQ(slot.Get(), &a) << "the outer binding again once the inner ends";
  }
  EXPECT_EQ(slot.Get(), nullptr);
}

// Readers on other threads see either no object or a whole bound one.
TEST(BoundTest, ReadersSeeTheBoundObject) {
  Bound<std::atomic<int>> slot;
  std::atomic<int> value{7};
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    while (!stop) {
      if (auto* v = slot.Get()) {
        EXPECT_EQ(v->load(), 7);
        ++seen;
      }
    }
  });
  for (int i = 0; i < 1000; ++i) {
    Bound<std::atomic<int>>::Binding binding(slot, value);
  }
  {
    Bound<std::atomic<int>>::Binding binding(slot, value);
    while (seen.load() == 0) std::this_thread::yield();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(slot.Get(), nullptr);
}

// One object of a table case: `live` counts its bindings not yet ended, and
// drops to zero only once no reader can still hold a pointer read before the
// last one ended.
struct Tracked {
  char name;
  std::atomic<int> live{0};
};

// A run of bindings over one slot, written as steps: "+1a" binds binding 1 to
// object a, "-1" ends binding 1, "m1" moves binding 1 elsewhere (its old
// storage goes); `reached` is the object the slot reaches after each step,
// '-' for none.
struct OrderCase {
  const char* name;
  std::vector<std::string> steps;
  std::string reached;
};

const std::vector<OrderCase> kOrderCases = {
    {"in order", {"+1a", "+2b", "-2", "-1"}, "aba-"},
    {"outer ends first", {"+1a", "+2b", "-1", "-2"}, "abb-"},
    {"three deep, middle first", {"+1a", "+2b", "+3c", "-2", "-3", "-1"}, "abcca-"},
    {"three deep, oldest first", {"+1a", "+2b", "+3c", "-1", "-3", "-2"}, "abccb-"},
    {"three deep, latest last", {"+1a", "+2b", "+3c", "-1", "-2", "-3"}, "abccc-"},
    {"same object rebound", {"+1a", "+2b", "+3a", "-3", "-2", "-1"}, "ababa-"},
    {"same object rebound, first binding ends first", {"+1a", "+2b", "+3a", "-1", "-3", "-2"}, "abaab-"},
    {"same object twice in a row", {"+1a", "+2a", "-1", "-2"}, "aaa-"},
    {"bound again after all ended", {"+1a", "-1", "+2b", "+3a", "-2", "-3"}, "a-baa-"},
    {"moved outer keeps its place", {"+1a", "+2b", "m1", "-2", "m1", "-1"}, "abbaa-"},
    {"moved latest stays latest", {"+1a", "+2b", "m2", "-1", "m2", "-2"}, "abbbb-"},
    {"moved middle keeps its place", {"+1a", "+2b", "+3c", "m2", "-3", "-1", "-2"}, "abccbb-"},
};

// Plays a case's steps on `slot`; after each one, `check(reached)`
// with the object the slot reaches, and `ended(object)` once a binding of the
// object has ended.
template <typename Check, typename Ended>
void PlayOrder(const OrderCase& c, Bound<Tracked>& slot, std::map<char, Tracked>& objects, Check check, Ended ended) {
  using Binding = Bound<Tracked>::Binding;
  std::map<char, std::pair<std::unique_ptr<Binding>, char>> bindings;
  for (const std::string& step : c.steps) {
    const char id = step[1];
    if (step[0] == '+') {
      Tracked& object = objects.at(step[2]);
      ++object.live;
      bindings[id] = {std::make_unique<Binding>(slot, object), step[2]};
    } else if (step[0] == 'm') {
      auto& binding = bindings.at(id).first;
      binding = std::make_unique<Binding>(std::move(*binding));
    } else {
      auto node = bindings.extract(id);
      node.mapped().first.reset();
      ended(objects.at(node.mapped().second));
    }
    const Tracked* now = slot.Get();
    check(now == nullptr ? '-' : now->name);
  }
}

// A slot at namespace scope is set up before any code runs and never torn
// down, so an owner's binding may still end during the exit.
constinit Bound<Tracked> tableSlot;
static_assert(std::is_trivially_destructible_v<Bound<Tracked>>);

std::map<char, Tracked> TrackedObjects() {
  std::map<char, Tracked> objects;
  for (char name : {'a', 'b', 'c'}) objects[name].name = name;
  return objects;
}

// Whatever order bindings end in, the slot reaches the latest one still
// alive, and none once all have ended.
TEST(BoundTest, ReachesTheLatestLiveBindingInAnyOrder) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.name);
    auto objects = TrackedObjects();
    std::string reached;
    PlayOrder(
        c, tableSlot, objects, [&](char now) { reached += now; }, [](Tracked& object) { --object.live; });
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(tableSlot.Get(), nullptr);
  }
}

// A reader on another thread, in the middle of bindings ending in any
// order, never reaches an object all of whose bindings have ended.
TEST(BoundConcurrencyTest, ReadersNeverReachAnEndedBinding) {
  Bound<Tracked> slot;
  auto objects = TrackedObjects();
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::atomic<long> stale{0};
  std::thread reader([&] {
    while (!stop) {
      if (const Tracked* now = slot.Get(); now != nullptr && now->live.load() <= 0) ++stale;
      ++reads;
    }
  });
  // An object's count drops only once every read that may have started
  // before its binding ended has finished.
  auto ended = [&](Tracked& object) {
    const long after = reads.load() + 2;
    while (reads.load() < after) std::this_thread::yield();
    --object.live;
  };
  for (int round = 0; round < 50; ++round) {
    for (const OrderCase& c : kOrderCases) {
      PlayOrder(
          c, slot, objects, [](char) {}, ended);
    }
  }
  stop = true;
  reader.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

// A package as the holders' packages are: a slot of its own, a Bind function
// and an object that records, as it goes, what the package's forward reached.
struct Gauge;
Bound<Gauge> boundGauge;
Bound<Gauge>::Binding BindGauge(Gauge& gauge) {
  return {boundGauge, gauge};
}

struct Gauge {
  Gauge() = default;
  Gauge(std::unique_ptr<int> start, std::string name, const Gauge** seenAtEnd)
      : value(*start), name(std::move(name)), seenAtEnd(seenAtEnd) {}
  ~Gauge() {
    if (seenAtEnd != nullptr) *seenAtEnd = boundGauge.Get();
  }
  int value = 0;
  std::string name;
  const Gauge** seenAtEnd = nullptr;
};

using BoundGauge = BoundObject<Gauge, BindGauge>;

static_assert(!std::is_copy_constructible_v<BoundGauge> && !std::is_move_constructible_v<BoundGauge>,
              "the binding holds the object's address");

TEST(BoundObjectTest, BindsItsObjectWhileItLivesAndNests) {
  EXPECT_EQ(boundGauge.Get(), nullptr);
  {
    BoundGauge outer;
    EXPECT_EQ(boundGauge.Get(), &outer.Get());
    {
      std::optional<BoundGauge> inner;
      inner.emplace();
      EXPECT_EQ(boundGauge.Get(), &inner->Get());
    }
    EXPECT_EQ(boundGauge.Get(), &outer.Get()) << "the outer object again once the inner goes";
  }
  EXPECT_EQ(boundGauge.Get(), nullptr);
}

// The arguments reach the object's constructor as given: a move-only one is
// moved in, an lvalue is copied and left as it was.
TEST(BoundObjectTest, ForwardsItsArgumentsToTheObject) {
  std::string name = "scan";
  auto holder = std::make_unique<BoundGauge>(std::make_unique<int>(7), name, nullptr);
  EXPECT_EQ(holder->Get().value, 7);
  EXPECT_EQ(holder->Get().name, "scan");
  EXPECT_EQ(name, "scan");
  EXPECT_EQ(boundGauge.Get(), &holder->Get());
  holder.reset();
  EXPECT_EQ(boundGauge.Get(), nullptr);
}

// By the time the object's destructor runs, the forwards no longer reach it
// but the object bound before it.
TEST(BoundObjectTest, TheBindingEndsBeforeTheObject) {
  BoundGauge outer;
  const Gauge* seenAtEnd = nullptr;
  { BoundGauge inner(std::make_unique<int>(1), "inner", &seenAtEnd); }
  EXPECT_EQ(seenAtEnd, &outer.Get());
  seenAtEnd = nullptr;
  auto late = std::make_unique<BoundGauge>(std::make_unique<int>(2), "late", &seenAtEnd);
  late.reset();
  EXPECT_EQ(seenAtEnd, &outer.Get());
}

}  // namespace
}  // namespace zelk::syncx
