// The byte counter vorp2 prints its statistics with: exact decimal text for
// every 64-bit value, whatever the split into 32-bit halves.
#include "../../cli/uint64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace {

using namespace vorp2;

// Splits v at bit 32 and passes the low half first, so 4294967296 goes in as 0 and 1.
UInt64 make(std::uint64_t v) {
  UInt64 n;
  uInt64_from_UInt32s(&n, static_cast<unsigned>(v & 0xffffffffu), static_cast<unsigned>(v >> 32));
  return n;
}

std::string ascii(std::uint64_t v) {
  UInt64 n = make(v);
  char buf[32];
  uInt64_toAscii(buf, &n);
  return buf;
}

// The values sit where the digit count or the halves change: 4294967295 fills the low half,
// 4294967296 is the first to need the high one, and the last is the largest, with 20 digits.
TEST(CliUInt64, DecimalTextOfEdgeValues) {
  const struct {
    std::uint64_t value;
    const char *text;
  } cases[] = {
      {0, "0"},
      {9, "9"},
      {10, "10"},
      {4294967295u, "4294967295"},
      {4294967296ull, "4294967296"},
      {1000000000000ull, "1000000000000"},
      {18446744073709551615ull, "18446744073709551615"},
  };
  for (const auto &c : cases) EXPECT_EQ(ascii(c.value), c.text) << c.value;
}

TEST(CliUInt64, AgreesWithNativeArithmetic) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 2000; i++) {
    // The shift of 0 to 63 bits gives values of every size; unshifted, nearly all would have 19 or
    // 20 digits.
    std::uint64_t v = rng() >> (rng() % 64);
    ASSERT_EQ(ascii(v), std::to_string(v));
    UInt64 n = make(v);
    EXPECT_EQ(uInt64_isZero(&n), v == 0);
    EXPECT_DOUBLE_EQ(uInt64_to_double(&n), static_cast<double>(v));
    // The division works in place, so it gets a copy: 1234 becomes 123 and 4 is returned.
    UInt64 q = n;
    EXPECT_EQ(uInt64_qrm10(&q), static_cast<int>(v % 10));
    UInt64 want = make(v / 10);
    EXPECT_EQ(0, std::memcmp(q.b, want.b, 8)) << v;
  }
}

TEST(CliUInt64, BytesAreLeastSignificantFirst) {
  UInt64 n;
  uInt64_from_UInt32s(&n, 0x04030201u, 0x08070605u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(n.b[i], i + 1);
}

}  // namespace
