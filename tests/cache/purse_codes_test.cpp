// The purse code table: the card address parts and the code lookup.
#include "cache/purse_codes.h"

#include <gtest/gtest.h>

namespace kirv {
namespace {

TEST(PurseItem, SectorAndBlockOfTheCardAddress) {
  TPurseItem item;
  item.M1Addr = 29;
  EXPECT_EQ(item.Sector(), 7);
  EXPECT_EQ(item.Block(), 1);
  item.SetBlock(6);  // only the low two bits fit
  EXPECT_EQ(item.M1Addr, 30);
  item.M1Addr = 29;
  item.SetSector(3);
  EXPECT_EQ(item.M1Addr, 13);
  item.SetSector(0xFF);  // only the low six bits fit
  EXPECT_EQ(item.M1Addr, 0xFD);
}

TEST(PurseCodes, LocateFindsTheFirstItemOfACode) {
  TPurseCodes codes;
  for (int code : {1, 2, 5, 5}) {
    codes.Lock();
    TPurseItem& item = codes.Items().Add();
    item.PurseCode = static_cast<uint8_t>(code);
    item.PurseName = "p" + std::to_string(codes.Items().Count());
    codes.Unlock();
  }
  EXPECT_EQ(codes.Count(), 4);
  for (int code = 0; code <= 10; ++code) {
    bool exists = code == 1 || code == 2 || code == 5;
    EXPECT_EQ(codes.LocateByPurseCode(static_cast<uint8_t>(code)) != nullptr, exists) << code;
  }
  EXPECT_EQ(codes.LocateByPurseCode(5)->PurseName, "p3");
  TPurseItemPtr held = codes.LocateByPurseCode(1);
  codes.Clear();
  EXPECT_EQ(codes.Count(), 0);
  EXPECT_EQ(codes.LocateByPurseCode(1), nullptr);
  EXPECT_EQ(held->PurseName, "p1");  // an item looked up before a clear stays readable
}

}  // namespace
}  // namespace kirv
