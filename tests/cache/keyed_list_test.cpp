// The keyed collection against a plain model: a list of (key, record) in
// adding order, searched from the front without regard to case.
#include "cache/keyed_list.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text.h"

namespace kirv {
namespace {

TEST(KeyedList, FirstAddedWinsAndDeletionShiftsPositions) {
  TKeyedList<int> list;
  list.Append("5E3A9C17", std::make_shared<int>(1));
  list.Append("B2", std::make_shared<int>(2));
  list.Append("5e3a9c17", std::make_shared<int>(3));
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(*list.Find("5E3A9C17"), 1);
  EXPECT_EQ(*list.Find("5e3A9c17"), 1);
  EXPECT_EQ(list.IndexOf("5e3a9c17"), 0);
  EXPECT_TRUE(list.Delete("5E3A9C17"));
  EXPECT_EQ(*list.Find("5E3A9C17"), 3);  // the later entry becomes visible
  EXPECT_EQ(*list.At(0), 2);
  EXPECT_EQ(*list.At(1), 3);
  EXPECT_EQ(list.At(2), nullptr);
  EXPECT_EQ(list.At(-1), nullptr);
  EXPECT_EQ(list.KeyAt(1), "5e3a9c17");
  EXPECT_FALSE(list.Delete("nope"));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Find("B2"), nullptr);
}

// Random appends and deletions over a small key space (so that duplicates,
// chains and probe collisions are common) checked against the model.
TEST(KeyedList, AgreesWithAListModel) {
  std::mt19937 rng(7);
  TKeyedList<int> list;
  std::vector<std::pair<std::string, int>> model;
  auto key_of = [](unsigned k) {
    std::string s = "K" + std::to_string(k);
    return s;
  };
  for (int step = 0; step < 20000; ++step) {
    unsigned k = rng() % 300;
    std::string key = key_of(k);
    if (rng() % 2 == 0) key = LowerAscii(key);
    int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      list.Append(key, std::make_shared<int>(step));
      model.emplace_back(key, step);
    } else if (op < 8) {
      auto it = std::find_if(model.begin(), model.end(), [&](auto& e) { return SameText(e.first, key); });
      EXPECT_EQ(list.Delete(key), it != model.end());
      if (it != model.end()) model.erase(it);
    } else if (!model.empty()) {
      int pos = static_cast<int>(rng() % model.size());
      list.DeleteAt(pos);
      model.erase(model.begin() + pos);
    }
    ASSERT_EQ(list.Count(), static_cast<int>(model.size()));
    std::string probe = key_of(rng() % 300);
    auto it = std::find_if(model.begin(), model.end(), [&](auto& e) { return SameText(e.first, probe); });
    auto found = list.Find(probe);
    if (it == model.end()) {
      ASSERT_EQ(found, nullptr) << probe;
    } else {
      ASSERT_NE(found, nullptr) << probe;
      ASSERT_EQ(*found, it->second) << probe;
      ASSERT_EQ(list.IndexOf(probe), it - model.begin());
    }
  }
  for (size_t i = 0; i < model.size(); ++i) EXPECT_EQ(*list.At(static_cast<int>(i)), model[i].second);
}

}  // namespace
}  // namespace kirv
