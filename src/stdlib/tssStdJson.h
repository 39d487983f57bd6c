// tssStdJson.h - the standard library's JSON documents: the parser's type, the depth
// bound and the cache of the last document parsed, for the JSON functions, their tests,
// benchmarks and fuzz targets; not installed.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

#include "stdlib/tssStdLibInternal.h"

namespace tss::stdlib {

using TJson = nlohmann::ordered_json;

// Deeper nesting than this is refused before parsing: the library's writer recurses.
inline constexpr int kMaxJsonDepth = 512;

// The last document parsed, kept with its text: a page that reads many fields of one
// document parses it once.
class TJsonCache {
 public:
  const TJson& Parse(const Variant& text, const char* fn);
  size_t Parses = 0;  // documents actually parsed, for tests and benchmarks

 private:
  Variant text_;
  TJson doc_;
  bool valid_ = false;
};

// The value at path (items[2].name, ["a key"], empty for the whole document), or null
// when absent; a malformed path raises.
const TJson* JsonFind(const TJson& doc, std::string_view path, const char* fn);

}  // namespace tss::stdlib
