/*
 * Checks the trie in three ways: fixed small cases, a long run of random edits mirrored in a
 * std::map, and a sample dictionary read from a file.
 */
#include "zelk-search/zelk-vesk/vesk/trie.h"

#include <fstream>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace zelk::vesk {
namespace {

TEST(DoubleArrayTrie, Operations) {
  DoubleArrayTrie t;
  EXPECT_FALSE(t.Insert("", 1));
  ASSERT_TRUE(t.Insert("ab", 1));
  ASSERT_TRUE(t.Insert("abc", 2));
  ASSERT_TRUE(t.Insert("b", 3));
  EXPECT_EQ(t.Lookup("ab").value(), 1);
  EXPECT_EQ(t.Lookup("abc").value(), 2);
  EXPECT_FALSE(t.Lookup("a"));  // a prefix holds no key
  EXPECT_FALSE(t.Lookup("abx"));
  auto w = t.Walk(0, "a");
  ASSERT_TRUE(w.ok);
  EXPECT_FALSE(t.Value(w.node));
  auto w2 = t.Walk(w.node, "bc");
  ASSERT_TRUE(w2.ok);
  EXPECT_EQ(t.Value(w2.node).value(), 2);
  auto stop = t.Walk(0, "axyz");
  EXPECT_FALSE(stop.ok);
  EXPECT_EQ(stop.node, w.node);  // stopped after "a"
  // "a" is a node on the way to "ab" but holds no value, so deleting it must fail and leave the
  // tree as it was.
  EXPECT_FALSE(t.Delete("a"));
  EXPECT_FALSE(t.Delete("zz"));
  ASSERT_TRUE(t.Delete("abc"));
  EXPECT_FALSE(t.Lookup("abc"));
  EXPECT_FALSE(t.Walk(0, "abc").ok);  // the node is gone, not just empty
  EXPECT_EQ(t.Lookup("ab").value(), 1);
  ASSERT_TRUE(t.Insert("ab", 7));  // replaces
  EXPECT_EQ(t.Lookup("ab").value(), 7);
}

// Random keys over a small alphabet force many relocations; the trie must
// agree with a map after every insert and delete.
TEST(DoubleArrayTrie, AgreesWithAMapUnderRandomEdits) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(7);
  std::map<std::string, int> want;
  DoubleArrayTrie t;
  for (int i = 0; i < 20000; ++i) {
    std::string k(1 + rng() % 6, 'a');
    // Keys have 1 to 6 bytes from 'a'..'d' and 0xE0..0xFF; the high bytes would index below the
    // base if char were used as signed.
    for (auto& c : k) c = static_cast<char>(rng() % 2 ? 'a' + rng() % 4 : 0xE0 + rng() % 32);
    if (rng() % 4 == 0 && !want.empty()) {
      // A random key is seldom present, so the next key in order is deleted, wrapping to the first
      // one at the end.
      auto it = want.lower_bound(k);
      if (it == want.end()) it = want.begin();
      ASSERT_TRUE(t.Delete(it->first));
      want.erase(it);
    } else {
      ASSERT_TRUE(t.Insert(k, i));
      want[k] = i;
    }
  }
  for (const auto& [k, v] : want) ASSERT_EQ(t.Lookup(k).value(), v) << k;
}

TEST(DoubleArrayTrie, HoldsTheSampleDictionary) {
  std::ifstream in(ZELK_VESK_TESTDATA "/dict_sample.txt");
  ASSERT_TRUE(in);
  DoubleArrayTrie t;
  std::vector<std::string> words;
  std::string w, freq, pos;
  while (in >> w >> freq >> pos) {
    // Repeated words are skipped, so a word's value equals its index in words, which the final
    // loop relies on.
    if (!t.Lookup(w)) {
      ASSERT_TRUE(t.Insert(w, static_cast<int>(words.size())));
      words.push_back(w);
    }
  }
  // Counts distinct words, so the sample must hold exactly 20000 of them.
  ASSERT_EQ(words.size(), 20000u);
  for (std::size_t i = 0; i < words.size(); ++i) ASSERT_EQ(t.Lookup(words[i]).value(), static_cast<int>(i));
}

}  // namespace
}  // namespace zelk::vesk
