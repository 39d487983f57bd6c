// tssFormat_test.cpp - FloatToStrF in its five formats and the Format directive language,
// expected texts taken from Free Pascal 3.2 runs; departures are noted on their rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/tssException.h"
#include "platform/tssSysUtils.h"

namespace tss {
namespace {

using TF = TFloatFormat;
// Checks how numbers and text are turned into strings, first by FloatToStrF and then by the Format
// directive language. The FloatToStrF tables give a value, a format, a precision and a digit
// count, and compare the whole text. The Format tables go through CheckFormat, which takes either
// the expected text or the expected error message; I, F and S wrap their arguments. The two groups
// overlap on purpose, because the fixed, number and currency directives must round just as
// FloatToStrF does in those formats.
const double kNan = std::numeric_limits<double>::quiet_NaN();
// Infinity prints with its sign, "+Inf" or "-Inf", and NaN as "Nan", whatever precision and digits
// say. Currency still adds its "$", and no thousands separator may slip in.
const double kInf = std::numeric_limits<double>::infinity();

// In the general format a precision of 0 or 1 acts as 2, and -1 or 18 acts as 17. The text turns
// to exponent form when the whole part needs more digits than the precision allows: 1234.57 is
// "1.23E3" at 3 but "1235" at 4. Small values turn between 0.00001, still written out, and
// 0.000001, written "1E-6". In the exponent format a precision of -1 means 17 digits, while -2
// gives 2.
TEST(FloatToStrF, MatchesFreePascal) {
  // Very long fixed texts switch from the 17-digit image filled up with zeros to the exact digits
  // of the binary value, which is why this constant does not end in a long run of zeros as 1e35
  // does in the table.
  const std::string kExact1e300 =
      "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832"
      "883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038"
      "967640880074652742780142494579258788820056842838115669472196386865459400540160";
  // The meaning of digits depends on the format. For ffExponent it is the least number of exponent
  // digits, held between 1 and 4: 3 gives "E+003", 6 still gives "E+0003", and 0 gives "E+3" but
  // widens to "E+100" when the exponent needs it. For the fixed, number and currency formats it is
  // the number of decimals, and a negative count means two, so 123.456 with -1 is "123.46". The
  // ffGeneral rows pass 0 throughout.
  struct Case { double v; TF format; int precision, digits; std::string want; };
  // The fixed, number and currency formats round the value's 17-digit image, not its exact
  // binary value, and drop the image's zeros past it.
  const std::vector<Case> cases = {
      {1234.5678901234567, TF::ffGeneral, -1, 0, "1234.5678901234567"},
      {1234.5678901234567, TF::ffGeneral, 0, 0, "1.2E3"},
      {1234.5678901234567, TF::ffGeneral, 1, 0, "1.2E3"},
      {1234.5678901234567, TF::ffGeneral, 2, 0, "1.2E3"},
      {1234.5678901234567, TF::ffGeneral, 3, 0, "1.23E3"},
      {1234.5678901234567, TF::ffGeneral, 4, 0, "1235"},
      {1234.5678901234567, TF::ffGeneral, 5, 0, "1234.6"},
      {1234.5678901234567, TF::ffGeneral, 6, 0, "1234.57"},
      {1234.5678901234567, TF::ffGeneral, 7, 0, "1234.568"},
      {1234.5678901234567, TF::ffGeneral, 8, 0, "1234.5679"},
      {1234.5678901234567, TF::ffGeneral, 9, 0, "1234.56789"},
      {1234.5678901234567, TF::ffGeneral, 10, 0, "1234.56789"},
      {1234.5678901234567, TF::ffGeneral, 11, 0, "1234.5678901"},
      {1234.5678901234567, TF::ffGeneral, 12, 0, "1234.56789012"},
      {1234.5678901234567, TF::ffGeneral, 13, 0, "1234.567890123"},
      {1234.5678901234567, TF::ffGeneral, 14, 0, "1234.5678901235"},
      {1234.5678901234567, TF::ffGeneral, 15, 0, "1234.56789012346"},
      {1234.5678901234567, TF::ffGeneral, 16, 0, "1234.567890123457"},
      {1234.5678901234567, TF::ffGeneral, 17, 0, "1234.5678901234567"},
      {1234.5678901234567, TF::ffGeneral, 18, 0, "1234.5678901234567"},
      {1.5e-7, TF::ffGeneral, 17, 0, "1.4999999999999999E-7"},
      {1.5e-7, TF::ffGeneral, 16, 0, "1.5E-7"},
      {0.125, TF::ffGeneral, 2, 0, "0.13"},
      {125, TF::ffGeneral, 2, 0, "1.3E2"},
      {0.375, TF::ffGeneral, 2, 0, "0.38"},
      {2.5, TF::ffGeneral, 1, 0, "2.5"},
      {1.25, TF::ffGeneral, 2, 0, "1.3"},
      {12345, TF::ffGeneral, 4, 0, "1.235E4"},
      {99999, TF::ffGeneral, 4, 0, "1E5"},
      {0.285, TF::ffGeneral, 2, 0, "0.29"},
      {1.285, TF::ffGeneral, 3, 0, "1.29"},
      {0.000001, TF::ffGeneral, 15, 0, "1E-6"},
      {0.0000015, TF::ffGeneral, 15, 0, "1.5E-6"},
      {-0.00001, TF::ffGeneral, 15, 0, "-0.00001"},
      {0.1, TF::ffGeneral, 17, 0, "0.10000000000000001"},
      {0.1, TF::ffGeneral, -1, 0, "0.10000000000000001"},
      {kNan, TF::ffGeneral, 15, 0, "Nan"},
      {kInf, TF::ffGeneral, 15, 0, "+Inf"},
      {-kInf, TF::ffGeneral, 15, 0, "-Inf"},
      {-0.0, TF::ffGeneral, 15, 0, "0"},
      {1e22, TF::ffGeneral, 17, 0, "1E22"},
      {5e-324, TF::ffGeneral, 2, 0, "4.9E-324"},
      {1234.5678, TF::ffExponent, -2, 2, "1.2E+03"},
      {1234.5678, TF::ffExponent, -1, 2, "1.2345678000000000E+03"},
      {1234.5678, TF::ffExponent, 0, 2, "1.2E+03"},
      {1234.5678, TF::ffExponent, 1, 2, "1.2E+03"},
      {1234.5678, TF::ffExponent, 2, 2, "1.2E+03"},
      {1234.5678, TF::ffExponent, 3, 2, "1.23E+03"},
      {1234.5678, TF::ffExponent, 4, 2, "1.235E+03"},
      {1234.5678, TF::ffExponent, 5, 2, "1.2346E+03"},
      {1234.5678, TF::ffExponent, 6, 2, "1.23457E+03"},
      {1234.5678, TF::ffExponent, 7, 2, "1.234568E+03"},
      {1234.5678, TF::ffExponent, 8, 2, "1.2345678E+03"},
      {1234.5678, TF::ffExponent, 9, 2, "1.23456780E+03"},
      {1234.5678, TF::ffExponent, 10, 2, "1.234567800E+03"},
      {1234.5678, TF::ffExponent, 11, 2, "1.2345678000E+03"},
      {1234.5678, TF::ffExponent, 12, 2, "1.23456780000E+03"},
      {1234.5678, TF::ffExponent, 13, 2, "1.234567800000E+03"},
      {1234.5678, TF::ffExponent, 14, 2, "1.2345678000000E+03"},
      {1234.5678, TF::ffExponent, 15, 2, "1.23456780000000E+03"},
      {1234.5678, TF::ffExponent, 16, 2, "1.234567800000000E+03"},
      {1234.5678, TF::ffExponent, 17, 2, "1.2345678000000000E+03"},
      {1234.5678, TF::ffExponent, 18, 2, "1.2345678000000000E+03"},
      {1234.5678, TF::ffExponent, 5, -2, "1.2346E+3"},
      {1234.5678, TF::ffExponent, 5, -1, "1.2346E+3"},
      {1234.5678, TF::ffExponent, 5, 0, "1.2346E+3"},
      {1234.5678, TF::ffExponent, 5, 1, "1.2346E+3"},
      {1234.5678, TF::ffExponent, 5, 2, "1.2346E+03"},
      {1234.5678, TF::ffExponent, 5, 3, "1.2346E+003"},
      {1234.5678, TF::ffExponent, 5, 4, "1.2346E+0003"},
      {1234.5678, TF::ffExponent, 5, 5, "1.2346E+0003"},
      {1234.5678, TF::ffExponent, 5, 6, "1.2346E+0003"},
      {0, TF::ffExponent, 5, 2, "0.0000E+00"},
      {0, TF::ffExponent, 3, 0, "0.00"},
      {-0.0, TF::ffExponent, 5, 2, "0.0000E+00"},
      {-1.5e-300, TF::ffExponent, 4, 0, "-1.500E-300"},
      {1e100, TF::ffExponent, 3, 1, "1.00E+100"},
      {9.9999, TF::ffExponent, 3, 2, "1.00E+01"},
      {0.125, TF::ffExponent, 2, 2, "1.3E-01"},
      {kNan, TF::ffExponent, 5, 2, "Nan"},
      {kInf, TF::ffExponent, 5, 2, "+Inf"},
      {-kInf, TF::ffExponent, 5, 2, "-Inf"},
      {5e-324, TF::ffExponent, 20, 4, "4.9406564584124654E-0324"},
      {-1e-5, TF::ffExponent, 3, 3, "-1.00E-005"},
      {1, TF::ffExponent, 1, 0, "1.0"},
      {0.285, TF::ffExponent, 2, 2, "2.9E-01"},
      {2.5, TF::ffFixed, 15, 0, "3"},
      {3.5, TF::ffFixed, 15, 0, "4"},
      {0.5, TF::ffFixed, 15, 0, "1"},
      {1.5, TF::ffFixed, 15, 0, "2"},
      {-0.5, TF::ffFixed, 15, 0, "-1"},
      {-1.5, TF::ffFixed, 15, 0, "-2"},
      {0.125, TF::ffFixed, 15, 2, "0.13"},
      {0.375, TF::ffFixed, 15, 2, "0.38"},
      // 1.005 is 1.00499999999999989..., image 1.0049999999999999
      {1.005, TF::ffFixed, 15, 2, "1.01"},
      {2.675, TF::ffFixed, 15, 2, "2.68"},
      {0.045, TF::ffFixed, 15, 2, "0.05"},
      // 0.4995 is 0.49949999999999999955..., image 0.49950000000000000
      {0.4995, TF::ffFixed, 15, 0, "1"},
      {0.4995, TF::ffFixed, 15, 3, "0.500"},
      {0.49999999999999994, TF::ffFixed, 15, 0, "1"},
      {1.4, TF::ffFixed, 15, 0, "1"},
      {1e20, TF::ffFixed, 15, 2, "100000000000000000000.00"},
      {1e22, TF::ffFixed, 15, 0, "10000000000000000000000"},
      {1.23456789e-10, TF::ffFixed, 15, 18, "0.000000000123456789"},
      {-0.001, TF::ffFixed, 15, 2, "0.00"},
      {-0.0, TF::ffFixed, 15, 2, "0.00"},
      {123.456, TF::ffFixed, 15, -1, "123.46"},
      // Past the 17 digits of the image come zeros, not the binary value's own digits.
      {123.456, TF::ffFixed, 15, 25, "123.456000000000000000"},
      {0.1, TF::ffFixed, 15, 18, "0.100000000000000010"},
      {1e35, TF::ffFixed, 15, 2, "99999999999999997000000000000000000.00"},
      {1234567.891, TF::ffFixed, 2, 2, "1234567.89"},
      {0.994999999, TF::ffFixed, 15, 2, "0.99"},
      {kNan, TF::ffFixed, 15, 2, "Nan"},
      {kInf, TF::ffFixed, 15, 2, "+Inf"},
      {-kInf, TF::ffFixed, 15, 2, "-Inf"},
      // Free Pascal: "1.0E+300" (a fallback for texts past 255 characters); every digit here.
      {1e300, TF::ffFixed, 15, 0, kExact1e300},
      // Free Pascal: "1.5E+000" (a negative digit count other than -1 is the default, 2)
      {1.5, TF::ffFixed, 15, -2, "1.50"},
      {0.0449999, TF::ffFixed, 15, 2, "0.04"},
      {1234567.891, TF::ffNumber, 15, 2, "1,234,567.89"},
      {-1234567.891, TF::ffNumber, 15, 2, "-1,234,567.89"},
      {123, TF::ffNumber, 15, 2, "123.00"},
      {-123, TF::ffNumber, 15, 0, "-123"},
      {1234, TF::ffNumber, 15, 0, "1,234"},
      {-1234, TF::ffNumber, 15, 0, "-1,234"},
      {-123456, TF::ffNumber, 15, 0, "-123,456"},
      {0.5, TF::ffNumber, 15, -1, "0.50"},
      {1e20, TF::ffNumber, 15, 3, "100,000,000,000,000,000,000.000"},
      {-0.001, TF::ffNumber, 15, 2, "0.00"},
      {999.999, TF::ffNumber, 15, 2, "1,000.00"},
      {1234.5, TF::ffNumber, 15, 20, "1,234.50000000000000000"},
      {kNan, TF::ffNumber, 15, 2, "Nan"},
      // Free Pascal: "+,Inf" (a thousands separator inside "+Inf")
      {kInf, TF::ffNumber, 15, 2, "+Inf"},
      {-kInf, TF::ffNumber, 15, 2, "-Inf"},
      // -999999.995 is -999999.99499999999534..., image -999999.99499999999
      {-999999.995, TF::ffNumber, 15, 2, "-1,000,000.00"},
      {999999.5, TF::ffNumber, 15, 0, "1,000,000"},
      // Free Pascal: "1.0E+002" (a negative digit count other than -1 is the default, 2)
      {100, TF::ffNumber, 15, -3, "100.00"},
      {1234567.891, TF::ffCurrency, 15, 2, "1,234,567.89$"},
      {-1234567.891, TF::ffCurrency, 15, 2, "-1,234,567.89$"},
      {0, TF::ffCurrency, 15, 2, "0.00$"},
      {-0.001, TF::ffCurrency, 15, 2, "0.00$"},
      {1.5, TF::ffCurrency, 15, -1, "1.50$"},
      {-1.5, TF::ffCurrency, 15, 0, "-2$"},
      {1e20, TF::ffCurrency, 15, 2, "100,000,000,000,000,000,000.00$"},
      {kNan, TF::ffCurrency, 15, 2, "Nan$"},
      // Free Pascal: "+,Inf$" (a thousands separator inside "+Inf")
      {kInf, TF::ffCurrency, 15, 2, "+Inf$"},
      {-kInf, TF::ffCurrency, 15, 2, "-Inf$"},
      {12.5, TF::ffCurrency, 15, 25, "12.500000000000000000$"},
      {-1234.5, TF::ffCurrency, 15, 0, "-1,235$"},
      {0.005, TF::ffCurrency, 15, 2, "0.01$"},
      // Free Pascal: " 1.0E+002$" (a negative digit count other than -1 is the default, 2)
      {100, TF::ffCurrency, 15, -3, "100.00$"},
      // A value exactly halfway at the 18th digit: Free Pascal's result depends on its
      // internal approximation (here "1.6411666870117187"); this rounds half to even.
      {1.64116668701171875, TF::ffGeneral, 17, 0, "1.6411666870117188"},
  };
  // The format is a scoped enumeration and has no stream output of its own, so the failure text
  // shows its number. Value, format, precision and digits together point to the failing row.
  for (const auto& c : cases)
    EXPECT_EQ(FloatToStrF(c.v, c.format, c.precision, c.digits), c.want)
        << c.v << " format " << static_cast<int>(c.format) << " precision " << c.precision << " digits " << c.digits;
}

// The parameter type turns a plain 42 into int64_t before Of is chosen, so the row surely tests an
// integer argument. The kind matters because directives do not convert: "%f" with I(1) is an
// error.
TFormatArg I(int64_t v) { return TFormatArg::Of(v); }
// Makes a float argument even from a whole number, as "%g" with 100.0 needs.
TFormatArg F(double v) { return TFormatArg::Of(v); }
// The rows pass string literals, whose characters outlive the call, so it makes no difference here
// whether the argument copies the text or refers to it. The view also carries the length, which
// for UTF-8 text is a count of bytes.
TFormatArg S(std::string_view v) { return TFormatArg::Of(v); }

// Text and error rows share one shape, so a directive that works can stand beside the variant of
// it that must fail.
struct FormatCase {
  std::string fmt;
  // Listed in the order the directives take them. A '*' takes an argument of its own ahead of the
  // value, so "%*.*f" needs three: width, precision and number.
  std::vector<TFormatArg> args;
  std::string want;  // the text, or the EConvertError message when fails is set
  // Defaults to false so that rows expecting text can leave it out; an error row that forgets it
  // would compare its message with Format's result, and the exception would escape the loop.
  bool fails = false;
};

// Runs the rows for the Format tests below. An error row passes when Format throws EConvertError
// with exactly the given message; a normal return or a different message is recorded as a failure
// and the loop goes on. An exception of another type is not caught and ends the calling test,
// leaving later rows unchecked.
void CheckFormat(const std::vector<FormatCase>& cases) {
  for (const auto& c : cases) {
    if (!c.fails) {
      EXPECT_EQ(Format(c.fmt, c.args), c.want) << c.fmt;
      continue;
    }
    try {
      // Kept in a variable so that, if no error comes, the report can show what was produced
      // instead.
      std::string got = Format(c.fmt, c.args);
      ADD_FAILURE() << c.fmt << " gave [" << got << "], expected an error";
    } catch (const EConvertError& e) {
      // The message quotes the complete format string, not just the directive at fault, so a row
      // with two directives expects both in the text.
      EXPECT_EQ(e.Message, c.want) << c.fmt;
    }
  }
}

// Arguments are taken through a running position. An index such as "1:" moves it, and later
// directives go on from there: "%1:s %s" with a, b, c gives "b c". A '*' reads from the same
// position, so "%1:*d" with 1, 6, 42 takes 6 as the width and then prints 42. A missing argument
// or one of the wrong kind reports an invalid argument index; bad syntax, or a '*' without an
// integer to read, reports an invalid format specifier.
TEST(Format, MatchesFreePascal) {
  // Precision depends on the type: least digits for %d, not counting the sign ("%.5d" of -42 is
  // "-00042"), and greatest length for %s. Width pads but does not cut, and it counts bytes: "%6s"
  // adds one blank to "élan", which is five bytes long. A leading zero in the width is no flag, so
  // "%05d" pads with blanks. Negative numbers that fit in 32 bits show as 32-bit values for %u and
  // %x. "%.2g" of 0.285 is "0.28" where FloatToStrF says "0.29", so the two are not
  // interchangeable there.
  CheckFormat({
      {"Total: %5.2f EUR", {F(3.14159)}, "Total:  3.14 EUR"},
      {"%d", {I(42)}, "42"},
      {"%d", {I(-42)}, "-42"},
      {"%5d|%-5d|", {I(42), I(42)}, "   42|42   |"},
      {"%.5d", {I(42)}, "00042"},
      {"%.5d", {I(-42)}, "-00042"},
      {"%8.5d", {I(-42)}, "  -00042"},
      {"%d", {I(5000000000)}, "5000000000"},
      {"%d", {I(-1)}, "-1"},
      {"%.3d", {I(0)}, "000"},
      {"%.0d", {I(0)}, "0"},
      {"%3.1d", {I(7)}, "  7"},
      {"%u", {I(-1)}, "4294967295"},
      {"%u", {I(42)}, "42"},
      {"%.5u", {I(42)}, "00042"},
      {"%u", {I(-5000000000)}, "18446744068709551616"},
      {"%u", {I(2147483648)}, "2147483648"},
      {"%x", {I(255)}, "FF"},
      {"%X", {I(-1)}, "FFFFFFFF"},
      {"%.4x", {I(255)}, "00FF"},
      {"%.20x", {I(255)}, "00000000000000FF"},
      {"%.16x", {I(255)}, "00000000000000FF"},
      {"%x", {I(5000000000)}, "12A05F200"},
      {"%.20x", {I(-1)}, "00000000FFFFFFFF"},
      {"%8x|", {I(255)}, "      FF|"},
      {"%-8x|", {I(255)}, "FF      |"},
      {"%x", {I(0)}, "0"},
      {"%.0x", {I(0)}, "0"},
      {"%.3x", {I(-1)}, "FFFFFFFF"},
      {"%.9x", {I(-1)}, "0FFFFFFFF"},
      {"%x", {I(-2147483648)}, "80000000"},
      {"%.40x", {I(-5000000000)}, "000000000000000FFFFFFFED5FA0E00"},
      {"%.20x", {I(-5000000000)}, "0000FFFFFFFED5FA0E00"},
      {"%x", {I(-5000000000)}, "FFFFFFFED5FA0E00"},
      {"%e", {F(1234.5678)}, "1.2345678000000000E+003"},
      {"%.3e", {F(1234.5678)}, "1.23E+003"},
      {"%e", {F(-0.000123)}, "-1.2300000000000001E-004"},
      {"%.0e", {F(5.5)}, "5.5E+000"},
      {"%.20e", {F(1.0)}, "1.0000000000000000E+000"},
      {"%e", {F(0.0)}, "0.0000000000000000E+000"},
      {"%e", {F(0.1)}, "1.0000000000000001E-001"},
      {"%.3e", {F(0.1)}, "1.00E-001"},
      {"%8.3e|", {F(2.5)}, "2.50E+000|"},
      {"%.2e", {F(1e-300)}, "1.0E-300"},
      {"%f", {F(1234.5678)}, "1234.57"},
      {"%.0f", {F(2.5)}, "3"},
      {"%.3f", {F(-0.0001)}, "0.000"},
      {"%f", {F(1e20)}, "100000000000000000000.00"},
      {"%.1f", {F(0.05)}, "0.1"},
      {"%10.3f|", {F(3.14159)}, "     3.142|"},
      {"%-10.3f|", {F(3.14159)}, "3.142     |"},
      {"%f", {F(0.1)}, "0.10"},
      {"%-8.3f|", {F(-2.5)}, "-2.500  |"},
      {"%.f", {F(2.5)}, "3"},
      {"%g", {F(1234.5678)}, "1234.5678"},
      {"%.3g", {F(1234.5678)}, "1.23E3"},
      {"%g", {F(0.1)}, "0.10000000000000001"},
      {"%g", {F(1e20)}, "1E20"},
      {"%g", {F(1.5e-7)}, "1.4999999999999999E-7"},
      {"%.0g", {F(1234.5)}, "1.2E3"},
      {"%g", {F(100.0)}, "100"},
      {"%.20g", {F(0.1)}, "0.10000000000000001"},
      {"%.15g", {F(0.1)}, "0.1"},
      {"%-12g|", {F(2.5)}, "2.5         |"},
      {"%.2g", {F(0.285)}, "0.28"},
      {"%n", {F(1234567.891)}, "1,234,567.89"},
      {"%.0n", {F(1234567.891)}, "1,234,568"},
      {"%n", {F(-1234.5)}, "-1,234.50"},
      {"%.3n", {F(1e6)}, "1,000,000.000"},
      {"%m", {F(1234567.891)}, "1,234,567.89$"},
      {"%.0m", {F(-1234.5)}, "-1,235$"},
      {"%m", {F(-0.001)}, "0.00$"},
      {"%.4m", {F(3.0)}, "3.0000$"},
      {"%12m|", {F(-3.0)}, "      -3.00$|"},
      {"%s", {S("abc")}, "abc"},
      {"%5s|%-5s|", {S("ab"), S("ab")}, "   ab|ab   |"},
      {"%.2s", {S("abcdef")}, "ab"},
      {"%5.2s|", {S("abcdef")}, "   ab|"},
      {"%s", {S("")}, ""},
      {"%%", {}, "%"},
      {"100%%", {}, "100%"},
      {"%d%%", {I(5)}, "5%"},
      {"a%%b", {}, "a%b"},
      {"", {}, ""},
      {"no directives", {}, "no directives"},
      {"%d", {S("x")}, "Invalid argument index in format \"%d\"", true},
      {"%d", {F(1.5)}, "Invalid argument index in format \"%d\"", true},
      {"%s", {I(1)}, "Invalid argument index in format \"%s\"", true},
      {"%s", {F(1.5)}, "Invalid argument index in format \"%s\"", true},
      {"%f", {I(1)}, "Invalid argument index in format \"%f\"", true},
      {"%f", {S("x")}, "Invalid argument index in format \"%f\"", true},
      {"%x", {F(1.5)}, "Invalid argument index in format \"%x\"", true},
      {"%d", {}, "Invalid argument index in format \"%d\"", true},
      {"%d %d", {I(1)}, "Invalid argument index in format \"%d %d\"", true},
      {"%e", {I(1)}, "Invalid argument index in format \"%e\"", true},
      {"%g", {I(1)}, "Invalid argument index in format \"%g\"", true},
      {"%n", {I(1)}, "Invalid argument index in format \"%n\"", true},
      {"%m", {I(1)}, "Invalid argument index in format \"%m\"", true},
      {"%u", {S("a")}, "Invalid argument index in format \"%u\"", true},
      {"%p", {S("a")}, "Invalid argument index in format \"%p\"", true},
      {"%1:s %0:s", {S("a"), S("b")}, "b a"},
      {"%1:s %s", {S("a"), S("b"), S("c")}, "b c"},
      {"%0:s %0:s %s", {S("a"), S("b")}, "a a b"},
      {"%2:s", {S("a")}, "Invalid argument index in format \"%2:s\"", true},
      {"%:s", {S("a"), S("b")}, "a"},
      {"%0:d %d %d", {I(1), I(2), I(3)}, "1 2 3"},
      {"%2:d %d", {I(1), I(2), I(3)}, "Invalid argument index in format \"%2:d %d\"", true},
      {"%*d", {I(5), I(42)}, "   42"},
      {"%-*d|", {I(5), I(42)}, "42   |"},
      {"%.*f", {I(2), F(3.14159)}, "3.14"},
      {"%*.*f", {I(8), I(2), F(3.14159)}, "    3.14"},
      {"%*d", {S("x"), I(42)}, "Invalid format specifier : \"%*d\"", true},
      {"%*d", {I(-5), I(42)}, "   42"},
      {"%1:*d", {I(1), I(6), I(42)}, "    42"},
      {"%5*d", {I(5), I(42)}, "Invalid format specifier : \"%5*d\"", true},
      {"%.*s", {I(2), S("abcd")}, "ab"},
      {"%*s", {F(1.5), S("abcd")}, "Invalid format specifier : \"%*s\"", true},
      {"%*:s", {I(1), S("a"), S("b")}, "a"},
      {"%*s|", {I(-4), S("ab")}, "ab|"},
      {"%.*f", {I(-1), F(0.1)}, "0"},
      {"%*d", {}, "Invalid format specifier : \"%*d\"", true},
      {"%5", {I(1)}, "Invalid format specifier : \"%5\"", true},
      {"%5.", {I(1)}, "Invalid format specifier : \"%5.\"", true},
      {"%.", {I(1)}, "Invalid format specifier : \"%.\"", true},
      {"%1:", {I(1)}, "Invalid format specifier : \"%1:\"", true},
      {"%-", {I(1)}, "Invalid format specifier : \"%-\"", true},
      {"%-d", {I(1)}, "1"},
      {"%05d", {I(42)}, "   42"},
      {"%:", {I(1)}, "Invalid format specifier : \"%:\"", true},
      {"%3:", {I(1)}, "Invalid format specifier : \"%3:\"", true},
      {"%5-d|", {I(1)}, "1    |"},
      {"%D", {I(7)}, "7"},
      {"%S", {S("x")}, "x"},
      {"%E", {F(1.0)}, "1.0000000000000000E+000"},
      {"%F", {F(1.0)}, "1.00"},
      {"%G", {F(1.0)}, "1"},
      {"%N", {F(1.0)}, "1.00"},
      {"%M", {F(1.0)}, "1.00$"},
      {"%X", {I(171)}, "AB"},
      {"%U", {I(7)}, "7"},
      // %p takes only a pointer, which no script value is.
      {"%p", {I(5)}, "Invalid argument index in format \"%p\"", true},
      {"a %p b", {I(0)}, "Invalid argument index in format \"a %p b\"", true},
      {"%20p|", {I(255)}, "Invalid argument index in format \"%20p|\"", true},
      {"%p", {F(1.5)}, "Invalid argument index in format \"%p\"", true},
      {"%d items at %.2f = %s", {I(3), F(9.99), S("ok")}, "3 items at 9.99 = ok"},
      {"%s", {S("\xC3\xA9lan")}, "élan"},
      {"%6s|", {S("\xC3\xA9lan")}, " élan|"},
  });
}

// The fixed-point formats round a decimal image of the value half away from zero: 17 digits
// for FloatToStrF's Double, 21 for the Extended that Format receives. Both are Free Pascal's
// texts for a Double, and they differ where the 17-digit image of a value just below a half
// ends in "4 9...9 8x" and the 21-digit one does not.
TEST(FloatToStrF, FixedFormatsRoundTheDecimalImage) {
  struct Case { double v; TF format; int precision, digits; std::string want; };
  // The 17-digit image of 2.675 is 2.6749999999999998. Its sixteenth digit is 9, so the run of
  // nines counts as a half and the result is 2.68. For 2.674999999999997 that digit is below 8 and
  // the result stays 2.67. The two long rows lie on either side of the switch to exact digits:
  // 1e250 has 250 digits plus ".00", 253 characters, and keeps the image with zeros; 1e252 comes
  // to 256 characters and shows the binary value's own digits.
  const std::vector<Case> cases = {
      {2.675, TF::ffFixed, 15, 2, "2.68"},
      {1.005, TF::ffFixed, 15, 2, "1.01"},
      {-2.675, TF::ffFixed, 15, 2, "-2.68"},
      {9.80645, TF::ffNumber, 15, 4, "9.8065"},
      {2.675, TF::ffCurrency, 15, 2, "2.68$"},
      {-2.675, TF::ffCurrency, 15, 2, "-2.68$"},
      {1234567.895, TF::ffNumber, 15, 2, "1,234,567.90"},
      {9.995, TF::ffFixed, 15, 2, "10.00"},
      {0.995, TF::ffNumber, 15, 2, "1.00"},
      {-0.0049, TF::ffFixed, 15, 2, "0.00"},
      {0.05, TF::ffFixed, 15, 1, "0.1"},
      {0.96, TF::ffFixed, 15, 1, "1.0"},
      {0.004, TF::ffFixed, 15, 2, "0.00"},
      {0.005, TF::ffFixed, 15, 2, "0.01"},
      {123456789012345678.0, TF::ffNumber, 15, 0, "123,456,789,012,345,680"},
      {1e-5, TF::ffFixed, 15, 18, "0.000010000000000000"},
      // Only "4 9...9" followed by an 8 or 9 in the image's last but one place rounds up.
      {2.674999999999997, TF::ffFixed, 15, 2, "2.67"},
      {2.674999999999998, TF::ffFixed, 15, 2, "2.68"},
      // The precision is not used by these formats (nor by Free Pascal's).
      {2.675, TF::ffFixed, 3, 2, "2.68"},
      {1.2345, TF::ffFixed, 2, 4, "1.2345"},
      {123456.789, TF::ffCurrency, 3, 2, "123,456.79$"},
      // The image's 17th digit is correctly rounded; Free Pascal's own approximation of the
      // exact tie 1.64116668701171875 ends in 0 ("1.64116668701171870").
      {1.64116668701171875, TF::ffFixed, 15, 17, "1.64116668701171880"},
      // A currency amount that rounds to zero carries no sign (Free Pascal: "-0$").
      {-0.001, TF::ffCurrency, 15, 0, "0$"},
      {-0.0, TF::ffCurrency, 15, 0, "0$"},
      {-0.001, TF::ffCurrency, 15, 2, "0.00$"},
      // Past 255 characters Free Pascal falls back to an exponent form ("1.0E+252"); here
      // the fixed text stays, with the exact digits of the binary value.
      {1e252, TF::ffFixed, 15, 2,
       "100000000000000009915202805299840901192020234216271529458839530075154219997953373740977907586572"
       "775392681935985162149558657733676402265539783429787471556208832666934163027927905794433734427088"
       "3862880412035963403187241060084423965317738575228107571068928.00"},
      // 1e250 is 9.9999999999999992E249: 250 digits and the decimals fit.
      {1e250, TF::ffFixed, 15, 2, "99999999999999992" + std::string(233, '0') + ".00"},
  };
  // Streams show a double with six significant digits by default, so 2.674999999999997 and
  // 2.674999999999998 both appear as 2.675 in a failure; the expected text tells them apart.
  for (const auto& c : cases)
    EXPECT_EQ(FloatToStrF(c.v, c.format, c.precision, c.digits), c.want)
        << c.v << " format " << static_cast<int>(c.format) << " precision " << c.precision << " digits " << c.digits;
}

// Format must agree with FloatToStrF here, so a change to the rounding has to reach both. The
// rounding comes before the rest of the layout. The image -999999.99499999999 carries into a
// seventh digit, and the separators follow the new length: "-1,000,000.00". The sign is settled
// after rounding as well, so -0.4 without decimals is "0$". Width comes last: "-2.68$" is six
// characters, and "%8.2m" puts two blanks before it.
TEST(Format, FixedDirectivesRoundTheDecimalImage) {
  CheckFormat({
      // As FloatToStrF rounds, from the Double's 17-digit image (Free Pascal's Format
      // rounds the 21 digits of the Extended it widens a Double to, 2.67499999999999982236
      // for 2.675, and says "2.67").
      {"%.2f", {F(2.675)}, "2.68"},
      {"%m", {F(2.675)}, "2.68$"},
      {"%.2f", {F(1.005)}, "1.01"},
      {"%.4n", {F(9.80645)}, "9.8065"},
      {"%.2f", {F(9.995)}, "10.00"},
      {"%.2n", {F(-999999.995)}, "-1,000,000.00"},
      {"%.2f", {F(2.674999999999998)}, "2.68"},
      {"%.2f", {F(0.125)}, "0.13"},
      {"%.1f", {F(-0.25)}, "-0.3"},
      {"%.0f", {F(0.49999999999999994)}, "1"},
      {"%.0m", {F(-0.4)}, "0$"},
      {"%.18f", {F(0.1)}, "0.100000000000000010"},
      {"%.2f", {F(1e35)}, "99999999999999997000000000000000000.00"},
      {"%8.2m|", {F(-2.675)}, "  -2.68$|"},
  });
}

// These rows fix behaviour chosen here, so a difference from Free Pascal in them is no reason to
// change the code. One bad directive fails the whole call, even after a good one as in "%d %y",
// and no partial text is returned. Widths must fit a signed 32-bit integer, whether written in the
// format (2147483648 is one too large) or passed for a '*'. A precision argument of -2 means the
// default, while -1 behaves differently: in the first table "%.*f" with -1 turns 0.1 into "0".
TEST(Format, DeparturesFromFreePascal) {
  CheckFormat({
      // Free Pascal drops a '%' that ends the format ("abc").
      {"abc%", {}, "Invalid format specifier : \"abc%\"", true},
      {"%", {I(1)}, "Invalid format specifier : \"%\"", true},
      // Free Pascal repeats the previous directive's text for an unknown type ("1 1").
      {"%d %y", {I(1), I(2)}, "Invalid format specifier : \"%d %y\"", true},
      {"%-1:s", {S("a")}, "Invalid format specifier : \"%-1:s\"", true},
      // Free Pascal wraps such numbers into a 32-bit Longint.
      {"%2147483648d", {I(5)}, "Invalid format specifier : \"%2147483648d\"", true},
      {"%*d", {I(int64_t{1} << 40), I(5)}, "Invalid format specifier : \"%*d\"", true},
      // A negative precision from an argument, other than -1, means none (Free Pascal: "").
      {"%.*s", {I(-2), S("abc")}, "abc"},
      {"%.*f", {I(-2), F(0.125)}, "0.13"},
  });
}

}  // namespace
}  // namespace tss
