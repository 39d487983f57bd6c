// fuzz_stdlib.cpp - libFuzzer target for the standard library's decoders and JSON path
// reader: UrlDecode, Base64Decode, the kept JSON document with a path, and the encoders
// whose output the decoders (or the JSON parser) must read back to the same bytes.
#include <cstring>
#include <string>
#include <string_view>

#include "platform/tssException.h"
#include "stdlib/tssStdJson.h"

using namespace tss;
using namespace tss::stdlib;

namespace {

// A mismatch is a finding: the run aborts where the sanitizers can report it.
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool ValidUtf8(std::string_view s) {
  std::string out;
  try {
    JsonQuoteTo(out, s, "fuzz");
  } catch (const Exception&) {
    return false;
  }
  return true;
}

}  // namespace

// Input layout: byte 0 selects (mod 4) 0 UrlDecode, 1 Base64Decode, 2 JSON, 3 the
// encoders' round trips; the rest is the text. For JSON the text is "path NUL document"
// (a document alone when there is no NUL), read twice so the kept document answers too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 4) {
      case 0: {
        const std::string d = UrlDecode(text);
        Check(d.size() <= text.size());
        Check(UrlDecode(UrlEncode(d)) == d);
        break;
      }
      case 1: {
        const std::string d = Base64Decode(text);
        Check(Base64Decode(Base64Encode(d)) == d);
        break;
      }
      case 2: {
        const size_t nul = text.find('\0');
        const std::string_view path = nul == std::string_view::npos ? std::string_view() : text.substr(0, nul);
        const std::string_view doc = nul == std::string_view::npos ? text : text.substr(nul + 1);
        static TJsonCache cache;
        const Variant v(doc);
        for (int round = 0; round < 2; ++round) {
          const TJson& j = cache.Parse(v, "JsonGet");
          if (const TJson* hit = JsonFind(j, path, "JsonGet")) {
            const std::string back = hit->dump();
            Check(TJson::parse(back) == *hit);
          }
        }
        break;
      }
      default: {
        std::string html;
        HtmlEncodeTo(html, text);
        Check(html.find_first_of("<>\"'") == std::string::npos);
        Check(Base64Decode(Base64Encode(text)) == text);
        Check(UrlDecode(UrlEncode(text)) == text);
        if (ValidUtf8(text)) {
          std::string quoted;
          JsonQuoteTo(quoted, text, "JsonEncode");
          Check(TJson::parse(quoted).get<std::string>() == text);
        }
        break;
      }
    }
  } catch (const Exception&) {
  }
  return 0;
}
