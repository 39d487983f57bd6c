// tssFormatFixed_test.cpp - the fixed, number and currency formats of FloatToStrF and of
// Format's %f, %n and %m (which round as FloatToStrF does) against texts made by Free
// Pascal 3.2 (data/format/fixed.txt,
// written by data/format/gen_fixed.pas): halves at 1 to 6 decimals, values just below and
// above a half, values near powers of ten, every digit count, negatives, zeros, huge and tiny.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tssSysUtils.h"

namespace tss {
namespace {

struct FixtureRow {
  double v;
  int precision;
  int digits;
  std::string want[6];  // FloatToStrF ffFixed, ffNumber, ffCurrency; Format %f, %n, %m
};

std::vector<FixtureRow> ReadFixture() {
  std::ifstream in(std::string(TSS_TEST_DATA_DIR) + "/format/fixed.txt");
  std::vector<FixtureRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, '\t');) f.push_back(cell);
    if (f.size() != 9) {
      ADD_FAILURE() << "malformed fixture line: " << line;
      continue;
    }
    uint64_t bits = 0;
    std::from_chars(f[0].data(), f[0].data() + f[0].size(), bits, 16);
    FixtureRow r{std::bit_cast<double>(bits), std::stoi(f[1]), std::stoi(f[2]), {}};
    for (int i = 0; i < 6; ++i) r.want[i] = f[3 + i];
    rows.push_back(std::move(r));
  }
  return rows;
}

TEST(FixedFormats, MatchFreePascalSweep) {
  const std::vector<FixtureRow> rows = ReadFixture();
  ASSERT_GT(rows.size(), 3000u) << "fixture missing or truncated";
  const TFloatFormat formats[3] = {TFloatFormat::ffFixed, TFloatFormat::ffNumber, TFloatFormat::ffCurrency};
  const char types[3] = {'f', 'n', 'm'};
  const std::string kUnsignedZero = "0$";
  int compared = 0, skipped = 0;
  for (const FixtureRow& r : rows) {
    for (int i = 0; i < 6; ++i) {
      // Past 255 characters Free Pascal switches to an exponent form; the exact digits
      // written instead are checked in the table test.
      if (r.want[i % 3].find('E') != std::string::npos) {
        ++skipped;
        continue;
      }
      // Free Pascal signs a currency amount that rounds to a bare "0" ("-0$", where -0.001
      // with two decimals is "0.00$"); a zero amount is unsigned here whatever the digits.
      // Format's directives round as FloatToStrF does, where Free Pascal's Format widens
      // the Double to Extended first (the fixture's columns 3 to 5, kept for reference):
      // they are held to the FloatToStrF texts of the same value and digits.
      const std::string& source = i < 3 ? r.want[i] : r.want[i - 3];
      const std::string& want = source == "-0$" ? kUnsignedZero : source;
      std::string got;
      if (i < 3) {
        got = FloatToStrF(r.v, formats[i], r.precision, r.digits);
      } else {
        const std::string fmt = "%." + std::to_string(r.digits) + types[i - 3];
        const TFormatArg arg = TFormatArg::Of(r.v);
        got = Format(fmt, {&arg, 1});
      }
      ++compared;
      EXPECT_EQ(got, want) << (i < 3 ? "FloatToStrF" : "Format") << " column " << i << " of "
                                << std::bit_cast<uint64_t>(r.v) << " (" << r.v << ") precision "
                                << r.precision << " digits " << r.digits;
    }
  }
  EXPECT_LT(skipped, compared / 100);
}

}  // namespace
}  // namespace tss
