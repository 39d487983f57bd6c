// tssStdEncode.cpp - HTML escaping, URL percent-encoding, base64 and JSON string quoting.
#include <array>
#include <cstring>

#include "diagnostics/tssErrors.h"
#include "stdlib/tssStdLibInternal.h"
#include "utilslib/tssUtf8.h"

namespace tss::stdlib {

namespace {

[[noreturn]] void Malformed(const char* fn, const char* what, size_t offset) {
  RaiseRTEText(std::string(fn) + ": " + what + " at offset " + std::to_string(offset));
}

// Extra bytes each character takes once escaped; 0 for the bytes kept as they are.
constexpr auto kHtmlExtra = [] {
  std::array<uint8_t, 256> t{};
  t['&'] = 4;   // &amp;
  t['<'] = 3;   // &lt;
  t['>'] = 3;   // &gt;
  t['"'] = 5;   // &quot;
  t['\''] = 4;  // &#39;
  return t;
}();

// Whether any of the eight bytes of w is one of the five: a zero byte in w ^ c marks c.
inline bool HasHtmlSpecial(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kTops = 0x8080808080808080ull;
  auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kTops; };
  return (zero(w ^ (kOnes * '&')) | zero(w ^ (kOnes * '<')) | zero(w ^ (kOnes * '>')) |
          zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\''))) != 0;
}

inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr auto kB64Value = [] {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[uint8_t(kB64[i])] = int8_t(i);
  return t;
}();

}  // namespace

size_t HtmlEncodedSize(std::string_view s) {
  size_t n = s.size();
  for (unsigned char c : s) n += kHtmlExtra[c];
  return n;
}

void HtmlEncodeTo(std::string& out, std::string_view s) {
  const size_t base = out.size();
  // Sized once, then cut: the loop writes through a pointer. A short text gets room for
  // the worst case, a long one what it needs.
  out.resize(base + (s.size() <= 65536 ? s.size() * 6 : HtmlEncodedSize(s)));
  char* d = out.data() + base;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    // Runs without a special character move eight bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (HasHtmlSpecial(w)) break;
      std::memcpy(d, p, 8);
      d += 8;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    if (kHtmlExtra[c] == 0) {
      *d++ = char(c);
      continue;
    }
    const char* ent;
    size_t n;
    switch (c) {
      case '&': ent = "&amp;"; n = 5; break;
      case '<': ent = "&lt;"; n = 4; break;
      case '>': ent = "&gt;"; n = 4; break;
      case '"': ent = "&quot;"; n = 6; break;
      default: ent = "&#39;"; n = 5; break;
    }
    std::memcpy(d, ent, n);
    d += n;
  }
  out.resize(size_t(d - out.data()));
}

std::string UrlEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return out;
}

std::string UrlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      const int hi = i + 1 < s.size() ? HexValue(uint8_t(s[i + 1])) : -1;
      const int lo = i + 2 < s.size() ? HexValue(uint8_t(s[i + 2])) : -1;
      if (hi < 0 || lo < 0) Malformed("UrlDecode", "'%' without two hexadecimal digits", i);
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Base64Encode(std::string_view s) {
  std::string out;
  out.reserve((s.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (const size_t rest = s.size() - i; rest > 0) {
    const uint32_t v = uint32_t(p[i]) << 16 | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Line breaks and blanks between the characters are skipped, as MIME writes them; the
// padding may be left out, but where it is written it must be complete and last.
std::string Base64Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;  // characters in acc
  size_t pads = 0, firstPad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (pads == 0) firstPad = i;
      if (have < 2 || have + int(pads) >= 4) Malformed("Base64Decode", "misplaced '='", i);
      ++pads;
      continue;
    }
    const int v = kB64Value[c];
    if (v < 0) Malformed("Base64Decode", "invalid character", i);
    if (pads) Malformed("Base64Decode", "data after '='", i);
    acc = acc << 6 | uint32_t(v);
    if (++have == 4) {
      out += char(acc >> 16);
      out += char(acc >> 8);
      out += char(acc);
      acc = 0;
      have = 0;
    }
  }
  if (have == 1) Malformed("Base64Decode", "truncated input", s.size());
  if (pads && have + int(pads) != 4) Malformed("Base64Decode", "incomplete padding", firstPad);
  if (have == 2) {
    out += char(acc >> 4);
  } else if (have == 3) {
    out += char(acc >> 10);
    out += char(acc >> 2);
  }
  return out;
}

void JsonQuoteTo(std::string& out, std::string_view s, const char* fn) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = Utf8SequenceAt(s, i);
      if (n == 0) Malformed(fn, "invalid UTF-8", i);
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHexUpper[c >> 4];
          out += kHexUpper[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

}  // namespace tss::stdlib
