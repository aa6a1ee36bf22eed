#include "infra/syncx/bound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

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
