// tssSysUtilsMath_test.cpp - Power (results from Free Pascal 3.2, its errors as exceptions)
// and the process-wide pseudo-random generator, including concurrent use.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/tssException.h"
#include "platform/tssSysUtils.h"

namespace tss {
namespace {

// Each result is compared as text with 17 significant digits, enough to tell any two doubles
// apart, so an error in the last bit fails the row. The table also covers both ends of the range:
// 2 ^ -1075 is too small for a double and must give a plain 0, while -2 ^ 1023 still fits.
TEST(Power, MatchesFreePascal) {
  // Results printed by Free Pascal with 17 significant digits.
  struct Case { double base, exponent; const char* want; };
  const std::vector<Case> cases = {
      {2, 10, "1024"},
      {-2, 3, "-8"},
      {-2, 2, "4"},
      {2, -1, "0.5"},
      {0, 0, "1"},
      {0, 2, "0"},
      {2, 0.5, "1.4142135623730951"},
      {1.5, 2.5, "2.7556759606310752"},
      {-0.5, -3, "-8"},
      {0, 0.5, "0"},
      {2, -1075, "0"},
      {-2, 1023, "-8.9884656743115795E307"},
      {1.1, 10, "2.5937424601000023"},
      {10, -2, "0.01"},
      {3, 0.7, "2.1576692799745931"},
      {7.5, 13, "237572640180.58777"},
      {1.0001, 10000, "2.7181459268249264"},
      {0.1, 3, "0.0010000000000000002"},
      {2.5, -7, "0.0016383999999999999"},
      {9, 0.5, "3"},
      {100, 1.5, "1000"},
      {1.23456789, 7.654321, "5.0174726235830533"},
      {0.999, 12345.678, "4.3217292030483493E-6"},
      {-3, 5, "-243"},
      {-1.5, -4, "0.19753086419753085"},
      {1e-10, 0.25, "0.0031622776601683794"},
      {12345.678, -0.3, "0.059230516032115335"},
      {2, 0.1, "1.0717734625362931"},
      {1e308, 1, "1E308"},
      {0.5, 1e10, "0"},
      {1, 1e300, "1"},
      {5, -0.5, "0.44721359549995793"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FloatToStrF(Power(c.base, c.exponent), TFloatFormat::ffGeneral, 17, 0), c.want)
        << c.base << " ^ " << c.exponent;
}

TEST(Power, ErrorsInsteadOfNanOrInfinity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  enum Want { kInvalidOp, kOverflow };
  struct Case { double base, exponent; Want want; };
  // 1.0 / 3 is not an integer, so -8 ^ (1/3) counts as invalid although -8 has a real cube root.
  // -2 ^ 1024 is one step past the largest power of two a double holds; 0.5 ^ -1e10 overflows
  // because it equals 2 ^ 1e10.
  const std::vector<Case> cases = {
      {-8, 1.0 / 3, kInvalidOp}, {-2, 0.5, kInvalidOp},
      // Free Pascal raises EZeroDivide for these.
      {0, -1, kInvalidOp}, {0, -0.5, kInvalidOp},
      {nan, 2, kInvalidOp}, {2, nan, kInvalidOp},
      {1e200, 2, kOverflow}, {10, 400, kOverflow}, {2, 1e10, kOverflow},
      {3, 2147483647, kOverflow}, {-2, 1024, kOverflow}, {0.5, -1e10, kOverflow},
  };
  for (const auto& c : cases) {
    try {
      double r = Power(c.base, c.exponent);
      // Reached only when Power returns normally. The failure is recorded without leaving the
      // loop, so the remaining rows still run.
      ADD_FAILURE() << c.base << " ^ " << c.exponent << " gave " << r;
    } catch (const EInvalidOp& e) {
      EXPECT_EQ(c.want, kInvalidOp) << c.base << " ^ " << c.exponent;
      EXPECT_EQ(e.Message, "Invalid floating point operation");
    } catch (const EOverflow& e) {
      EXPECT_EQ(c.want, kOverflow) << c.base << " ^ " << c.exponent;
      EXPECT_EQ(e.Message, "Floating point overflow");
    }
  }
}

TEST(Power, HugeIntegralExponents) {
  // Free Pascal fails on a negative base here (EUnderflow for -1 ^ 1e20).
  struct Case { double base, exponent, want; };
  // The sign depends on the parity of an exponent too big for 32 bits: 1e20 is even and gives 1,
  // 4294967297 (2^32 + 1) is odd and gives -1. A NaN base with exponent 0 gives 1, whereas NaN ^ 2
  // is an error.
  const std::vector<Case> cases = {
      {-1, 1e20, 1}, {-1, 4294967297.0, -1}, {1, 1e300, 1}, {0.5, 1e10, 0}, {-0.5, 1e10, 0},
      {std::nan(""), 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Power(c.base, c.exponent), c.want) << c.base << " ^ " << c.exponent;
}

TEST(Random, SeedFixesTheSequence) {
  RandSeed(12345);
  std::vector<double> first;
  for (int i = 0; i < 100; ++i) first.push_back(Random());
  const uint32_t after = GetRandSeed();
  RandSeed(12345);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Random(), first[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(GetRandSeed(), after);
  // The state is the seed itself, so a draw can be replayed from GetRandSeed.
  RandSeed(after);
  double next = Random();
  RandSeed(after);
  EXPECT_EQ(Random(), next);
  // The linear congruential step seed * 134775813 + 1, and Random = seed / 2^32.
  RandSeed(0);
  // The seed is stepped before it is scaled: 0 * 134775813 + 1 = 1, so the first draw is 1 / 2^32
  // and not 0.
  EXPECT_EQ(Random(), 1.0 / 4294967296.0);
  EXPECT_EQ(GetRandSeed(), 1u);
  EXPECT_EQ(Random(), 134775814.0 / 4294967296.0);
  RandSeed(0xFFFFFFFFu);
  Random();
  // The product wraps modulo 2^32. 0xFFFFFFFF acts as -1 there, so the new seed is 1 - 134775813,
  // or 4160191484.
  EXPECT_EQ(GetRandSeed(), 0xFFFFFFFFu * 134775813u + 1u);
}

TEST(Random, Ranges) {
  RandSeed(7);
  for (int32_t n : {1, 2, 3, 10, 1000, 2147483647}) {
    // Only ranges up to 10 are checked for full coverage; with n = 10 each value is expected about
    // 2000 times in 20000 draws. Larger ranges get the bounds check alone.
    std::vector<int> seen(static_cast<size_t>(std::min(n, 10)), 0);
    for (int i = 0; i < 20000; ++i) {
      int32_t r = RandomInt(n);
      // These must be ASSERTs, since r indexes seen below.
      ASSERT_GE(r, 0) << n;
      ASSERT_LT(r, n) << n;
      if (n <= 10) ++seen[static_cast<size_t>(r)];
    }
    if (n <= 10) {
      for (int32_t v = 0; v < n; ++v) EXPECT_GT(seen[static_cast<size_t>(v)], 0) << v << " never drawn for " << n;
    }
  }
  // -2147483647 - 1 is the smallest int32_t. An empty or negative range yields 0.
  for (int32_t n : {0, -1, -2147483647 - 1}) EXPECT_EQ(RandomInt(n), 0) << n;
  for (int i = 0; i < 100000; ++i) {
    double r = Random();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

TEST(Random, RandGIsNormal) {
  RandSeed(99);
  const int n = 200000;
  double sum = 0, sumSq = 0;
  int within1 = 0;
  for (int i = 0; i < n; ++i) {
    double x = RandG(10.0, 2.0);
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    sumSq += x * x;
    if (std::fabs(x - 10.0) < 2.0) ++within1;
  }
  double mean = sum / n;
  // Variance as the mean of squares minus the squared mean, here about 104 - 100 = 4.
  double sd = std::sqrt(sumSq / n - mean * mean);
  // The standard error of the mean is 2 / sqrt(200000), about 0.0045, so 0.03 leaves ample room,
  // and the fixed seed makes the outcome repeatable.
  EXPECT_NEAR(mean, 10.0, 0.03);
  EXPECT_NEAR(sd, 2.0, 0.03);
  // About 68.27% of a normal distribution lies within one standard deviation.
  EXPECT_NEAR(within1 / static_cast<double>(n), 0.6827, 0.01);
}

TEST(Random, ManyThreadsLoseNoDraw) {
  const uint32_t start = 4242;
  RandSeed(start);
  const int threads = 8, draws = 100000;
  std::vector<int> bad(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of bad, so the counters need no lock.
    pool.emplace_back([t, &bad] {
      for (int i = 0; i < draws; ++i) {
        double r = Random();
        int32_t k = RandomInt(6);
        if (!(r >= 0.0 && r < 1.0) || k < 0 || k >= 6) ++bad[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(bad[static_cast<size_t>(t)], 0) << "thread " << t;
  // Every draw advanced the shared seed exactly once.
  uint32_t expect = start;
  // Two draws per round give 8 * 100000 * 2 = 1600000 steps. Thread order does not matter, as
  // every step applies the same formula. A lost update would leave the seed short of this value.
  for (int i = 0; i < threads * draws * 2; ++i) expect = expect * 134775813u + 1u;
  EXPECT_EQ(GetRandSeed(), expect);
}

TEST(Random, RandomizeReseeds) {
  RandSeed(1);
  Randomize();
  // The seed must be read before the draw, because Random advances it.
  uint32_t a = GetRandSeed();
  // Whatever the clock gave, the sequence from it is reproducible.
  double x = Random();
  RandSeed(a);
  EXPECT_EQ(Random(), x);
}

}  // namespace
}  // namespace tss
