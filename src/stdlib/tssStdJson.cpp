// tssStdJson.cpp - the kept JSON document and the path reader.
#include <charconv>

#include "diagnostics/tssErrors.h"
#include "stdlib/tssStdJson.h"

namespace tss::stdlib {

namespace {

// The deepest nesting of brackets outside strings reaches kMaxJsonDepth: the offset of
// the bracket that goes one past it, else npos. Errors of any other kind are the parser's.
size_t TooDeepAt(std::string_view s) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string_view::npos;
}

[[noreturn]] void BadPath(const char* fn, std::string_view path, size_t at) {
  RaiseRTEText(std::string(fn) + ": invalid path '" + std::string(path) + "' at offset " + std::to_string(at));
}

// The library's DOM builder, keeping the first error's offset and message (without its
// "[json.exception.parse_error.101] " prefix) instead of throwing.
struct TErrorSax : nlohmann::detail::json_sax_dom_parser<TJson> {
  explicit TErrorSax(TJson& doc) : json_sax_dom_parser(doc, false) {}
  template <class E>
  bool parse_error(std::size_t position, const std::string&, const E& ex) {
    failed = true;
    offset = position > 0 ? position - 1 : 0;
    std::string_view what = ex.what();
    if (const size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    message = what;
    return false;
  }
  bool failed = false;
  size_t offset = 0;
  std::string message;
};

bool IsNameChar(char c) { return c != '.' && c != '['; }

}  // namespace

const TJson& TJsonCache::Parse(const Variant& text, const char* fn) {
  const std::string_view s = text.RawStr();
  if (valid_) {
    const std::string_view kept = text_.RawStr();
    if (kept.data() == s.data() && kept.size() == s.size()) return doc_;
    if (kept == s) return doc_;
  }
  valid_ = false;
  text_.Clear();
  if (const size_t at = TooDeepAt(s); at != std::string_view::npos)
    RaiseRTEText(std::string(fn) + ": invalid JSON at offset " + std::to_string(at) + ": nested deeper than " +
                 std::to_string(kMaxJsonDepth) + " levels");
  // Every failure of the parser, a number too large for a double included, arrives here
  // with its position instead of as an exception of its own kind.
  TErrorSax sax(doc_);
  TJson::sax_parse(s.begin(), s.end(), &sax);
  if (sax.failed) {
    doc_ = nullptr;
    RaiseRTEText(std::string(fn) + ": invalid JSON at offset " + std::to_string(sax.offset) + ": " + sax.message);
  }
  ++Parses;
  // Held as the same value, so a later call with this very string compares one pointer.
  text_ = text.IsString() ? text : Variant(s);
  valid_ = true;
  return doc_;
}

const TJson* JsonFind(const TJson& doc, std::string_view path, const char* fn) {
  const TJson* cur = &doc;
  size_t i = 0;
  bool first = true;
  while (i < path.size()) {
    if (path[i] == '[') {
      const size_t open = i++;
      if (i < path.size() && (path[i] == '"' || path[i] == '\'')) {
        const char q = path[i++];
        const size_t close = path.find(q, i);
        if (close == std::string_view::npos || close + 1 >= path.size() || path[close + 1] != ']')
          BadPath(fn, path, open);
        const std::string_view key = path.substr(i, close - i);
        i = close + 2;
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
      } else {
        size_t index = 0;
        const auto r = std::from_chars(path.data() + i, path.data() + path.size(), index);
        if (r.ec != std::errc() || r.ptr == path.data() + path.size() || *r.ptr != ']') BadPath(fn, path, open);
        i = size_t(r.ptr - path.data()) + 1;
        if (!cur->is_array() || index >= cur->size()) return nullptr;
        cur = &(*cur)[index];
      }
    } else {
      if (!first) {
        if (path[i] != '.') BadPath(fn, path, i);
        ++i;
      }
      const size_t start = i;
      while (i < path.size() && IsNameChar(path[i])) ++i;
      if (i == start) BadPath(fn, path, start);
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(path.substr(start, i - start));
      if (it == cur->end()) return nullptr;
      cur = &*it;
    }
    first = false;
  }
  return cur;
}

}  // namespace tss::stdlib

namespace tss {

TtssStdLib::TState::TState() : Json(std::make_unique<stdlib::TJsonCache>()) {}
TtssStdLib::TState::~TState() = default;

}  // namespace tss
