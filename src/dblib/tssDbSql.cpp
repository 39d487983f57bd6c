// tssDbSql.cpp - SQL text helpers shared by the backends: numbered placeholders for
// PostgreSQL, the test for a statement's empty tail, and 64-bit integers as the
// language's values.
#include <cmath>
#include <string>

#include "dblib/tssDbInternal.h"

namespace tss::detail {

EDbError::~EDbError() = default;
TDbCursor::~TDbCursor() = default;
TDbBackend::~TDbBackend() = default;

Variant FromInt64(int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return Variant(int32_t(v));
  // Every int64 converts to a double; it is exact when converting back gives v. 2^63
  // itself (the rounding of values near the top) is out of range and so never exact.
  const double d = double(v);
  if (d < 9223372036854775808.0 && int64_t(d) == v) return Variant(d);
  return Variant(std::string_view(std::to_string(v)));
}

namespace {

bool IdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (unsigned char)c >= 0x80 || c == '$';
}

// Length of the comment that starts at i (0 when none does). The two servers read
// comments differently, and a tail that one of them reads as a statement must not pass
// for a comment: PostgreSQL ends a line comment at a carriage return too and nests block
// comments, SQLite ends a line comment only at a line feed and closes a block comment at
// its first */.
size_t CommentAt(std::string_view s, size_t i, TSqlDialect d) {
  if (s.compare(i, 2, "--") == 0) {
    size_t e = s.find_first_of(d == TSqlDialect::Postgres ? std::string_view("\n\r") : std::string_view("\n"), i);
    return (e == std::string_view::npos ? s.size() : e + 1) - i;
  }
  if (s.compare(i, 2, "/*") == 0) {
    if (d == TSqlDialect::Sqlite) {
      if (i + 2 == s.size()) return 0;  // SQLite reads a /* that ends the text as a slash
      const size_t e = s.find("*/", i + 2);
      return (e == std::string_view::npos ? s.size() : e + 2) - i;
    }
    int depth = 0;
    size_t j = i;
    while (j < s.size()) {
      if (s.compare(j, 2, "/*") == 0) {
        ++depth;
        j += 2;
      } else if (s.compare(j, 2, "*/") == 0) {
        j += 2;
        if (--depth == 0) break;
      } else {
        ++j;
      }
    }
    return j - i;
  }
  return 0;
}

// End (one past) of the quoted text starting at i with quote q; a doubled quote stays
// inside, and with backslashes (E'...') a backslash escapes the next byte.
size_t QuotedEnd(std::string_view s, size_t i, char q, bool backslashes) {
  size_t j = i + 1;
  while (j < s.size()) {
    if (backslashes && s[j] == '\\') {
      j += 2;
    } else if (s[j] == q) {
      if (j + 1 < s.size() && s[j + 1] == q) j += 2;
      else return j + 1;
    } else {
      ++j;
    }
  }
  return s.size();
}

// The dollar-quote tag ($$ or $name$) starting at i, or 0 when none does ($1 is a
// parameter, not a tag).
size_t DollarTag(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j < s.size() && s[j] >= '0' && s[j] <= '9') return 0;
  while (j < s.size() && s[j] != '$') {
    if (!IdentChar(s[j])) return 0;
    ++j;
  }
  return j < s.size() ? j + 1 - i : 0;
}

// Walks s, handing every stretch inside quotes or comments to text(from, length) and
// every other byte to plain(i), which returns false to stop the walk.
template <class Text, class Plain>
void Scan(std::string_view s, Text text, Plain plain) {
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const bool wordBefore = i > 0 && IdentChar(s[i - 1]);
    size_t skip = 0;
    if (c == '\'') {
      const bool e = i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') && !(i > 1 && IdentChar(s[i - 2]));
      skip = QuotedEnd(s, i, '\'', e) - i;
    } else if (c == '"') {
      skip = QuotedEnd(s, i, '"', false) - i;
    } else if (c == '$' && !wordBefore) {
      if (size_t tag = DollarTag(s, i)) {
        size_t close = s.find(s.substr(i, tag), i + tag);
        skip = (close == std::string_view::npos ? s.size() : close + tag) - i;
      }
    } else if (c == '-' || c == '/') {
      skip = CommentAt(s, i, TSqlDialect::Postgres);
    }
    if (skip == 0) {
      if (!plain(i)) return;
      ++i;
    } else {
      text(i, skip);
      i += skip;
    }
  }
}

}  // namespace

std::string NumberPlaceholders(std::string_view s, int& count) {
  std::string out;
  out.reserve(s.size() + 16);
  count = 0;
  Scan(
      s, [&](size_t i, size_t n) { out.append(s.substr(i, n)); },
      [&](size_t i) {
        if (s[i] == '?') {
          // $n must stay a token of its own: glued to a name before it, it would become
          // part of that name (a?, LIMIT?), and a digit or letter after it would extend
          // the number (?1 as $11) or be rejected as junk after a parameter.
          if (!out.empty() && IdentChar(out.back())) out += ' ';
          out += '$';
          out += std::to_string(++count);
          if (i + 1 < s.size() && IdentChar(s[i + 1])) out += ' ';
        } else {
          out += s[i];
        }
        return true;
      });
  return out;
}

bool SeveralStatements(std::string_view s) {
  bool several = false;
  Scan(
      s, [](size_t, size_t) {},
      [&](size_t i) {
        // The first ; decides: after it comes either more than blanks, or only blanks
        // and further semicolons, each with a blank tail (looking at each of those in
        // turn would cost the square of a long run of them).
        if (s[i] != ';') return true;
        several = !OnlyBlanks(s.substr(i + 1), TSqlDialect::Postgres);
        return false;
      });
  return several;
}

bool OnlyBlanks(std::string_view s, TSqlDialect d) {
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ';') {
      ++i;
    } else if (size_t n = CommentAt(s, i, d)) {
      i += n;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace tss::detail
