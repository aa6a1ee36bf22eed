#include "infra/syncx/bound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace zelk::syncx
