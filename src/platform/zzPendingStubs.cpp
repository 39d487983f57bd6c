// zzPendingStubs.cpp - TEMPORARY weak stand-ins until the run-time routines land.
#include <cmath>
#include "platform/tssSysUtils.h"
// Weak definitions let the program link on their own, and the linker takes an ordinary definition
// of the same function instead wherever one is present. The string routines and Power compute real
// results from their arguments, while the clock, date and random routines return fixed values.
#define W __attribute__((weak))
namespace tss {
W int AnsiCompareStr(std::string_view a, std::string_view b) { return a.compare(b); }
W std::string AnsiLowerCase(std::string_view s) { return LowerCase(s); }
W std::string AnsiUpperCase(std::string_view s) { return UpperCase(s); }
W double EncodeDate(uint16_t, uint16_t, uint16_t) { return 0; }
W double EncodeTime(uint16_t, uint16_t, uint16_t, uint16_t) { return 0; }
W std::string FormatDateTime(std::string_view, double) { return ""; }
W double IncMonth(double d, int) { return d; }
W bool IsLeapYear(int) { return false; }
W double Now() { return 0; }
W double Power(double a, double b) { return std::pow(a, b); }
W double RandG(double m, double) { return m; }
W void RandSeed(uint32_t) {}
W double Random() { return 0.5; }
W int32_t RandomInt(int32_t) { return 0; }
W void Randomize() {}
W double Time() { return 0; }
}
