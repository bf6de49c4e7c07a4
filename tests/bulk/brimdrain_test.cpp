// The pieces of the bulk export that need no session: the block selector
// and the export types. The job itself runs end to end against the gateway
// (tests/e2e/test_bulk_export.py).
#include <gtest/gtest.h>

#include <string>

#include "driver/bulk/BrimDrain.h"

namespace ostrelda {
namespace {

std::string hex(const std::string& s) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

TEST(BrimDrain, BlockSelectors) {
  EXPECT_EQ(hex(blockSelector(false, 1, 9)), "0000000100000009");
  EXPECT_EQ(hex(blockSelector(false, 2, 0x7B0A0D22)), "000000027b0a0d22");
  EXPECT_EQ(hex(blockSelector(false, 0xFFFFFFFFu, 0xFFFFFFFFu)), "ffffffffffffffff");
  EXPECT_EQ(hex(blockSelector(true, 1, 9)), "00000001");
  EXPECT_EQ(hex(blockSelector(true, 0x272D7B7Du, 1)), "272d7b7d");
}

TEST(BrimDrain, ExportTypes) {
  int nSupported = 0;
  for (int u = 0; u < 1024; ++u) nSupported += isOstreldaTypeSupported(uint16_t(u)) ? 1 : 0;
  EXPECT_EQ(nSupported, 37);
  for (uint16_t u : {448, 452, 456, 480, 484, 496, 500, 600, 604, 688, 692, 696, 748, 752, 756, 760, 764, 768, 772,
                     776, 800, 824, 832, 848}) {
    EXPECT_TRUE(isOstreldaTypeSupported(u)) << u;
  }
  for (uint16_t u : {400, 416, 428, 440, 464, 472, 504, 508, 512, 516, 778, 828, 852, 880, 888}) {
    EXPECT_FALSE(isOstreldaTypeSupported(u)) << u;
  }
}

}  // namespace
}  // namespace ostrelda
