// tssHttpRequestParse.cpp - URL path decoding and file mapping, and the field parsers of
// query strings, urlencoded and multipart bodies and cookies.
#include "tssHttpRequestParse.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace tss {

namespace {

// Turns raw request bytes into field lists and a URL path into a file on disk. The field parsers
// walk string views and append to a caller's list, with ParseBodyFields choosing between them by
// media type; entries added before a failure stay in the list. On the path side, DecodeUrlPath
// must come first, because MapUrlPathToFile takes its text as already decoded and relies on
// realpath and Inside to keep the result under the root. No state is kept between calls.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The size test comes first, so a line shorter than the prefix is a plain mismatch.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

// realpath into a std::string; false when the path does not resolve.
bool RealPath(const std::string& path, std::string& out) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return false;
  out.assign(buf);
  return true;
}

// Both paths must already be resolved, since this compares text alone. The character after the
// prefix must be '/': with root "/srv/www", "/srv/www2/a" matches the first 8 characters but has
// '2' at index 8 and is refused.
bool Inside(const std::string& realRoot, const std::string& resolved) {
  // The root "/" already ends in the separator, so the general test would look for a second one at
  // index 1 and reject "/etc".
  if (realRoot == "/") return !resolved.empty() && resolved[0] == '/';
  return resolved.size() >= realRoot.size() && resolved.compare(0, realRoot.size(), realRoot) == 0 &&
         (resolved.size() == realRoot.size() || resolved[realRoot.size()] == '/');
}

// A regular file under the root at path, resolved; false otherwise.
bool RegularFileInside(const std::string& realRoot, const std::string& path, std::string& resolved) {
  struct stat st {};
  // The order matters: links are resolved first, then the containment check and stat both look at
  // the resolved path.
  return RealPath(path, resolved) && Inside(realRoot, resolved) && ::stat(resolved.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

}  // namespace

// Decodes in a single pass, so "%252F" becomes "%2F" and not '/'. When strict decoding fails, out
// holds the part decoded so far.
bool PercentDecode(std::string_view in, std::string& out, bool plusIsSpace, bool strict) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie within the input: in "a%4" the '%' is at 1 and 1 + 2 equals the size,
      // so the escape counts as malformed.
      int hi = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the code of '/'.
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
      if (strict) return false;
      out += c;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

std::string PercentEncodePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that a byte such as 0xE9 shifts to 14 and indexes kHex within its 16 digits; a
  // negative char would not.
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool ParseUrlEncoded(std::string_view text, TFieldList& into, const TFieldLimits& limits) {
  size_t added = 0;
  std::string name, value;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // With no '&' left the view becomes empty, which ends the loop; adding 1 to npos would wrap to
    // 0 and repeat the same text.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view n = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    PercentDecode(n, name, true, false);
    if (name.empty()) continue;
    // Tested before adding, so exactly MaxFields entries still succeed and one more fails. The
    // count covers this call, not entries the list already held.
    if (added == limits.MaxFields) return false;
    // name and value are reused after being moved from; this works because PercentDecode clears
    // its output first.
    PercentDecode(v, value, true, false);
    into.Add(std::move(name), std::move(value));
    ++added;
  }
  return true;
}

bool ParseCookieHeader(std::string_view header, TFieldList& into, const TFieldLimits& limits) {
  size_t added = 0;
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = Trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view n = Trim(pair.substr(0, eq));
    std::string_view v = Trim(pair.substr(eq + 1));
    if (n.empty()) continue;
    // The length test keeps a value that is one lone quote from being taken for a quoted pair.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (added == limits.MaxFields) return false;
    into.Add(std::string(n), std::string(v));
    ++added;
  }
  return true;
}

// Walks the parameters after the first ';' and returns the first whose name matches, ignoring
// case. A parameter present with an empty value gives the same result as an absent one.
std::string HeaderParam(std::string_view headerValue, std::string_view param) {
  std::string_view s = headerValue;
  // Skip the media type or disposition type; a ';' inside it cannot be quoted.
  size_t semi = s.find(';');
  if (semi == std::string_view::npos) return std::string();
  s.remove_prefix(semi + 1);
  while (!s.empty()) {
    while (!s.empty() && (IsBlank(s.front()) || s.front() == ';')) s.remove_prefix(1);
    size_t i = 0;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    std::string_view name = Trim(s.substr(0, i));
    s.remove_prefix(i);
    std::string value;
    if (!s.empty() && s.front() == '=') {
      s.remove_prefix(1);
      while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
      if (!s.empty() && s.front() == '"') {
        s.remove_prefix(1);
        while (!s.empty() && s.front() != '"') {
          // A backslash is dropped and the next character taken literally, so an escaped quote
          // does not end the value. A backslash at the very end stays, as skipping it would leave
          // nothing to read.
          if (s.front() == '\\' && s.size() > 1) s.remove_prefix(1);
          value += s.front();
          s.remove_prefix(1);
        }
        if (!s.empty()) s.remove_prefix(1);
        // Anything between the closing quote and the next ';' is ignored. A ';' inside the quotes
        // was consumed above and does not split the value.
        size_t next = s.find(';');
        s = next == std::string_view::npos ? std::string_view() : s.substr(next);
      } else {
        size_t next = s.find(';');
        value.assign(Trim(s.substr(0, next)));
        s = next == std::string_view::npos ? std::string_view() : s.substr(next);
      }
    }
    if (SameText(name, param)) return value;
  }
  return std::string();
}

bool IsMediaType(std::string_view contentType, std::string_view type) {
  return SameText(Trim(contentType.substr(0, contentType.find(';'))), type);
}

bool ParseMultipart(std::string_view body, std::string_view contentType, TFieldList& into,
                    const TFieldLimits& limits) {
  const std::string boundary = HeaderParam(contentType, "boundary");
  if (boundary.empty() || boundary.size() > 200) return false;
  const std::string delim = "--" + boundary;
  // The line break before a delimiter belongs to the delimiter, so a part's value does not end
  // with it.
  const std::string nextDelim = "\r\n" + delim;
  // The first delimiter opens the body or follows a preamble line.
  size_t pos;
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
  } else {
    size_t at = body.find(nextDelim);
    if (at == std::string_view::npos) return false;
    pos = at + nextDelim.size();
  }
  size_t added = 0;
  for (;;) {
    // pos stands just past a delimiter here, and what follows tells whether it closes the body or
    // opens a part.
    std::string_view rest = body.substr(pos);
    if (rest.substr(0, 2) == "--") return true;  // the closing delimiter
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    if (rest.substr(0, 2) != "\r\n") return false;
    rest.remove_prefix(2);
    size_t headEnd = rest.find("\r\n\r\n");
    std::string_view heads;
    std::string_view content;
    // Checked before headEnd is used: in a part without headers, that search could hit a blank
    // line inside the content and take content for headers.
    if (rest.substr(0, 2) == "\r\n") {  // a part without headers
      content = rest.substr(2);
    } else {
      if (headEnd == std::string_view::npos) return false;
      heads = rest.substr(0, headEnd);
      content = rest.substr(headEnd + 4);
    }
    size_t end = content.find(nextDelim);
    if (end == std::string_view::npos) return false;
    std::string name;
    while (!heads.empty()) {
      size_t eol = heads.find("\r\n");
      std::string_view line = heads.substr(0, eol);
      heads = eol == std::string_view::npos ? std::string_view() : heads.substr(eol + 2);
      // 20 is the length of "content-disposition:", so HeaderParam receives the value alone. If
      // the header is repeated, the last one decides the name.
      if (StartsWithNoCase(line, "content-disposition:")) name = HeaderParam(line.substr(20), "name");
    }
    if (!name.empty()) {
      if (added == limits.MaxFields) return false;
      into.Add(std::move(name), std::string(content.substr(0, end)));
      ++added;
    }
    // content is a view into body, so the pointer difference is its offset. For
    // "--X\r\n\r\nhi\r\n--X--" that is 7 + 2 + 5 = 14, where the closing "--" starts.
    pos = size_t(content.data() - body.data()) + end + nextDelim.size();
  }
}

bool ParseBodyFields(std::string_view body, std::string_view contentType, TFieldList& into,
                     const TFieldLimits& limits) {
  if (IsMediaType(contentType, "application/x-www-form-urlencoded")) return ParseUrlEncoded(body, into, limits);
  if (IsMediaType(contentType, "multipart/form-data")) return ParseMultipart(body, contentType, into, limits);
  // Another content type is no error: the list stays as it was.
  return true;
}

TUrlPathStatus DecodeUrlPath(std::string_view rawPath, std::string& decoded) {
  if (!PercentDecode(rawPath, decoded, false, true)) return TUrlPathStatus::upBadRequest;
  if (decoded.empty() || decoded[0] != '/') return TUrlPathStatus::upBadRequest;
  // The path later reaches realpath as a C string, which would end at the NUL and name a different
  // file than the one checked.
  if (decoded.find('\0') != std::string::npos) return TUrlPathStatus::upRefused;
  // Any ".." segment is refused outright, even one that would stay inside the root:
  // the mapping never has to reason about where it lands.
  size_t start = 1;
  while (start <= decoded.size()) {
    size_t slash = decoded.find('/', start);
    size_t len = (slash == std::string::npos ? decoded.size() : slash) - start;
    // Runs on decoded text, so "%2e%2e" is caught too. In "/a/../b" the second segment runs from 3
    // to 5, length 2, and is refused; "..." has length 3 and passes.
    if (len == 2 && decoded[start] == '.' && decoded[start + 1] == '.') return TUrlPathStatus::upRefused;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return TUrlPathStatus::upOK;
}

TFileMapping MapUrlPathToFile(const std::string& realRoot, std::string_view decodedPath) {
  // Starts as fmNotFound, so each early return below reports that.
  TFileMapping m;
  if (decodedPath.empty() || decodedPath[0] != '/' || decodedPath.find('\0') != std::string_view::npos) return m;
  std::string candidate = realRoot;
  if (candidate.empty() || candidate.back() != '/') candidate += '/';
  candidate.append(decodedPath.substr(1));
  std::string resolved;
  if (!RealPath(candidate, resolved) || !Inside(realRoot, resolved)) return m;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return m;
  if (S_ISDIR(st.st_mode)) {
    // The redirect is given before any index file is looked for, so a directory without one still
    // redirects first.
    if (decodedPath.back() != '/') {
      m.Status = TFileMapStatus::fmRedirect;
      return m;
    }
    if (resolved.back() != '/') resolved += '/';
    for (const char* index : {"index.tsp", "index.html"}) {
      // The index is resolved and checked again, since it may itself be a link leading out of the
      // root.
      if (RegularFileInside(realRoot, resolved + index, m.File)) {
        m.Status = TFileMapStatus::fmFile;
        return m;
      }
    }
    // An index name that resolved but failed a later check has left its path here.
    m.File.clear();
    return m;
  }
  if (!S_ISREG(st.st_mode)) return m;
  m.Status = TFileMapStatus::fmFile;
  m.File = std::move(resolved);
  return m;
}

}  // namespace tss
