// tssStdRegex.cpp - the per-engine cache of compiled PCRE2 patterns and the bounded match.
#include "diagnostics/tssErrors.h"
#include "platform/tssException.h"
#include "stdlib/tssStdLibInternal.h"

namespace tss::stdlib {

namespace {

std::string ErrorText(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buf), size_t(n));
}

// Patterns are UTF-8; a subject's bytes that are not valid UTF-8 match nothing but do
// not make the match fail.
constexpr uint32_t kCompileOptions = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;

}  // namespace

void RaiseRegexError(const char* fn, int code) {
  if (code == PCRE2_ERROR_MATCHLIMIT || code == PCRE2_ERROR_DEPTHLIMIT || code == PCRE2_ERROR_HEAPLIMIT ||
      code == PCRE2_ERROR_JIT_STACKLIMIT)
    RaiseRTEText(std::string(fn) + ": the pattern needs too many steps on this text (" + ErrorText(code) + ")");
  if (code == PCRE2_ERROR_NOMEMORY) throw EOutOfMemory();
  RaiseRTEText(std::string(fn) + ": " + ErrorText(code));
}

TRegexCache::TRegexCache() = default;

// Made at the first pattern: an engine whose scripts never use one pays nothing.
void TRegexCache::Start() {
  mctx_ = pcre2_match_context_create(nullptr);
  // Address space reserved up front, pages used as a match goes deep: 8 MiB lets a
  // group repeat some 100 000 times.
  jitStack_ = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
  if (!mctx_ || !jitStack_) {
    pcre2_jit_stack_free(jitStack_);
    pcre2_match_context_free(mctx_);
    mctx_ = nullptr;
    jitStack_ = nullptr;
    throw EOutOfMemory();
  }
  pcre2_set_match_limit(mctx_, kMatchLimit);
  pcre2_set_depth_limit(mctx_, kDepthLimit);
  pcre2_set_heap_limit(mctx_, 64 * 1024);  // KiB
  pcre2_jit_stack_assign(mctx_, nullptr, jitStack_);
}

TRegexCache::~TRegexCache() {
  for (TEntry& e : lru_) {
    pcre2_match_data_free(e.data);
    pcre2_code_free(e.code);
  }
  pcre2_jit_stack_free(jitStack_);
  pcre2_match_context_free(mctx_);
}

TRegexCache::TEntry& TRegexCache::Get(std::string_view pattern, const char* fn) {
  if (!mctx_) Start();
  if (auto it = index_.find(pattern); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return *it->second;
  }
  int err = 0;
  PCRE2_SIZE at = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kCompileOptions,
                                   &err, &at, nullptr);
  if (!code)
    RaiseRTEText(std::string(fn) + ": invalid pattern at offset " + std::to_string(at) + ": " + ErrorText(err));
  // Without JIT (an unsupported pattern or no executable memory) the interpreter runs it,
  // bounded by the same limits.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!data) {
    pcre2_code_free(code);
    throw EOutOfMemory();
  }
  if (lru_.size() >= kMaxPatterns) {
    TEntry& old = lru_.back();
    index_.erase(old.pattern);
    pcre2_match_data_free(old.data);
    pcre2_code_free(old.code);
    lru_.pop_back();
  }
  lru_.push_front(TEntry{std::string(pattern), code, data});
  index_.emplace(lru_.front().pattern, lru_.begin());
  return lru_.front();
}

int TRegexCache::Match(TEntry& e, std::string_view s, size_t start, uint32_t options, const char* fn) {
  const int rc = pcre2_match(e.code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start, options, e.data, mctx_);
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) RaiseRegexError(fn, rc);
  return rc;
}

}  // namespace tss::stdlib
