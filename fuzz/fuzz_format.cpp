// fuzz_format.cpp - libFuzzer target for the run-time formatting routines: Format with a
// pattern and up to four int/float/string arguments, or FormatDateTime with any double.
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "platform/tssException.h"
#include "platform/tssSysUtils.h"

using namespace tss;

// Input layout:
//   byte 0      selector: bit 0 clear = Format, set = FormatDateTime
//   Format:     bytes 1..8 an int64, 9..16 a double (both raw, native byte order), then
//               the pattern up to the first NUL, and after it the string argument.
//               Selector bits 1..7 give n = s % 5 arguments, the i-th of kind
//               (s / 5 / 3^i) % 3 (0 int, 1 float, 2 string).
//   DateTime:   bytes 1..8 the date (a raw double, NaN and infinities included), then the
//               pattern.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  auto take8 = [&](size_t off, void* out) {
    uint8_t buf[8] = {};
    if (off < size) std::memcpy(buf, data + off, std::min<size_t>(8, size - off));
    std::memcpy(out, buf, 8);
  };
  try {
    if (sel & 1) {
      double dt;
      take8(1, &dt);
      std::string_view fmt;
      if (size > 9) fmt = std::string_view(reinterpret_cast<const char*>(data) + 9, size - 9);
      volatile size_t n = FormatDateTime(fmt, dt).size();
      (void)n;
    } else {
      int64_t iv;
      double fv;
      take8(1, &iv);
      take8(9, &fv);
      std::string_view rest;
      if (size > 17) rest = std::string_view(reinterpret_cast<const char*>(data) + 17, size - 17);
      const size_t nul = rest.find('\0');
      const std::string_view fmt = rest.substr(0, nul);
      const std::string_view str = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
      const unsigned s = sel >> 1;
      const unsigned count = s % 5;
      unsigned kinds = s / 5;
      std::vector<TFormatArg> args;
      for (unsigned i = 0; i < count; ++i, kinds /= 3) {
        switch (kinds % 3) {
          case 0: args.push_back(TFormatArg::Of(iv)); break;
          case 1: args.push_back(TFormatArg::Of(fv)); break;
          default: args.push_back(TFormatArg::Of(str)); break;
        }
      }
      volatile size_t n = Format(fmt, std::span<const TFormatArg>(args)).size();
      (void)n;
    }
  } catch (const Exception&) {
  }
  return 0;
}
