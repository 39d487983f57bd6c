// tssStdLibInternal.h - the routines behind the standard library's script functions, for
// the library itself, its tests, benchmarks and fuzz targets; not installed. Every
// decoder and parser here ends a malformed input with ERTE naming the function and the
// byte offset (from 0) where the input went wrong.
#pragma once
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/tssEngine.h"
#include "runtime/tssFunction.h"

#include "platform/tssVariant.h"
#include "stdlib/tssStdLib.h"

namespace tss {

class TTessera;

namespace stdlib {

// ---- encodings ------------------------------------------------------------------------
// Appends s with & < > " ' written as entities (&#39; for the apostrophe).
void HtmlEncodeTo(std::string& out, std::string_view s);
size_t HtmlEncodedSize(std::string_view s);
std::string UrlEncode(std::string_view s);
std::string UrlDecode(std::string_view s);
std::string Base64Encode(std::string_view s);
std::string Base64Decode(std::string_view s);
// Appends s as a JSON string literal; fn names the function in the invalid-UTF-8 error.
void JsonQuoteTo(std::string& out, std::string_view s, const char* fn);

// ---- JSON -------------------------------------------------------------------------------
// The parsed-document cache (stdlib/tssStdJson.h): only the JSON files include the
// parser's header, which is most of a file's compile.
class TJsonCache;

// ---- regular expressions --------------------------------------------------------------
// Patterns compile once per engine, the most recently used kept up to kMaxPatterns.
class TRegexCache {
 public:
  static constexpr size_t kMaxPatterns = 64;
  // Backtracking steps of one match; a pattern that needs more ends the run.
  static constexpr uint32_t kMatchLimit = 1000000;
  static constexpr uint32_t kDepthLimit = 10000;

  struct TEntry {
    std::string pattern;
    pcre2_code* code = nullptr;
    pcre2_match_data* data = nullptr;
  };

  TRegexCache();
  ~TRegexCache();
  TRegexCache(const TRegexCache&) = delete;
  TRegexCache& operator=(const TRegexCache&) = delete;

  TEntry& Get(std::string_view pattern, const char* fn);
  // Runs the entry's pattern on s from start; the count pcre2_match returns (0 or more
  // on a match, PCRE2_ERROR_NOMATCH without), every other failure raised.
  int Match(TEntry& e, std::string_view s, size_t start, uint32_t options, const char* fn);
  pcre2_match_context* MatchContext() { return mctx_; }

 private:
  void Start();
  std::list<TEntry> lru_;  // most recent first
  std::unordered_map<std::string_view, std::list<TEntry>::iterator> index_;
  pcre2_match_context* mctx_ = nullptr;
  pcre2_jit_stack* jitStack_ = nullptr;
};

[[noreturn]] void RaiseRegexError(const char* fn, int code);

}  // namespace stdlib

struct TtssStdLib::TState {
  TState();  // both in tssStdJson.cpp, where the JSON cache is complete
  ~TState();
  std::unique_ptr<stdlib::TJsonCache> Json;
  stdlib::TRegexCache Regex;
};

namespace stdlib {

// ---- what the function classes share ---------------------------------------------------
using TVals = const Variant* const*;
inline std::string_view Str(TVals v, size_t i) { return v[i]->RawStr(); }
inline int32_t Int(TVals v, size_t i) { return v[i]->AsInteger(); }
// An argument returned as it is: shared, except that a wide string (an array element)
// comes back as an ordinary one, as every changed result does.
inline Variant Unchanged(const Variant& v) { return v.VType() == varString ? v : Variant(v.RawStr()); }
inline TtssStdLib::TState& StateOf(const TFunction* fn) { return static_cast<TtssStdLib*>(fn->Lib)->State(); }
// The run-time error "fn: what".
[[noreturn]] void Fail(const char* fn, const std::string& what);
// Strings a script builds stay below the engine's limit.
void CheckLength(const TTessera* scr, long double n);
// A string array of the pieces, bounds 0 .. count - 1, as SetArray makes them.
Variant StringArray(const TTessera* scr, const std::vector<std::string_view>& parts);

// The registration table, group by group, in this order.
void AddStringFunctions(TtssStdLib& lib);  // strings, then encodings
void AddJsonFunctions(TtssStdLib& lib);
void AddRegexFunctions(TtssStdLib& lib);
void AddHashFunctions(TtssStdLib& lib);

}  // namespace stdlib

}  // namespace tss
