// tssHttpFraming.cpp - the strict reading of a request head and of a chunked body.
// Anything two parties could frame differently is refused rather than guessed at: a
// header line without a name or with white space before its colon, a folded line, a
// control character in a value, a second Content-Length or Host, a transfer coding the
// server does not implement.
#include "tssHttpFramingInternal.h"

#include <cstring>

namespace tss {

namespace {

bool IsTChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsOws(char c) { return c == ' ' || c == '\t'; }

bool SameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
    if (x >= 'A' && x <= 'Z') x = (unsigned char)(x + 32);
    if (y >= 'A' && y <= 'Z') y = (unsigned char)(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOws(s.back())) s.remove_suffix(1);
  return s;
}

THeadResult Refuse(unsigned status, const char* reason) {
  THeadResult r;
  r.Parse = THeadParse::hpRefused;
  r.Status = status;
  r.Reason = reason;
  return r;
}

// The next element of a comma-separated list; false at its end.
bool NextListItem(std::string_view& list, std::string_view& item) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    item = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!item.empty()) return true;
  }
  return false;
}

bool ParseRequestLine(std::string_view line, THttpHead& head, THeadResult& error) {
  size_t i = 0;
  while (i < line.size() && IsTChar((unsigned char)line[i])) ++i;
  if (i == 0 || i >= line.size() || line[i] != ' ') {
    error = Refuse(400, "malformed request line");
    return false;
  }
  head.Method = line.substr(0, i);
  size_t t = ++i;
  while (i < line.size() && (unsigned char)line[i] > 0x20 && line[i] != 0x7F) ++i;
  if (i == t || i >= line.size() || line[i] != ' ') {
    error = Refuse(400, "malformed request target");
    return false;
  }
  head.Target = line.substr(t, i - t);
  head.Version = line.substr(i + 1);
  const std::string_view v = head.Version;
  if (v.size() != 8 || v.compare(0, 5, "HTTP/") != 0 || v[5] < '0' || v[5] > '9' || v[6] != '.' || v[7] < '0' ||
      v[7] > '9') {
    error = Refuse(400, "malformed HTTP version");
    return false;
  }
  if (v[5] != '1') {
    error = Refuse(505, "unsupported HTTP version");
    return false;
  }
  head.Minor = v[7] - '0';
  head.KeepAlive = head.Minor >= 1;
  // The absolute form a proxy sends: the path is what names the file.
  std::string_view target = head.Target;
  head.Path = target;
  size_t scheme = 0;
  if (target.size() > 7 && SameAscii(target.substr(0, 7), "http://")) scheme = 7;
  else if (target.size() > 8 && SameAscii(target.substr(0, 8), "https://")) scheme = 8;
  if (scheme) {
    size_t slash = target.find('/', scheme);
    size_t query = target.find('?', scheme);
    if (query < slash) {
      error = Refuse(400, "absolute target without a path");
      return false;
    }
    head.Path = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return true;
}

}  // namespace

THeadResult ParseRequestHead(std::string_view in, THttpHead& head, const THeadLimits& limits) {
  head = THttpHead();
  size_t pos = 0;
  // Empty lines before a request are allowed (a client's stray line break after a body).
  while (in.size() - pos >= 2 && in[pos] == '\r' && in[pos + 1] == '\n') pos += 2;
  if (pos > 0 && in.size() - pos < 2 && pos >= limits.MaxHead) return Refuse(431, "head too large");

  const size_t lineStart = pos;
  const char* data = in.data();
  const void* lf = std::memchr(data + pos, '\n', in.size() - pos);
  if (!lf) {
    if (in.size() - lineStart > limits.MaxRequestLine + 1) return Refuse(414, "request line too long");
    if (in.size() >= limits.MaxHead) return Refuse(431, "head too large");
    return THeadResult();
  }
  size_t end = size_t(static_cast<const char*>(lf) - data);
  if (end == lineStart || data[end - 1] != '\r') return Refuse(400, "line not ended by CR LF");
  if (end - 1 - lineStart > limits.MaxRequestLine) return Refuse(414, "request line too long");
  THeadResult error;
  if (!ParseRequestLine(in.substr(lineStart, end - 1 - lineStart), head, error)) return error;
  pos = end + 1;

  int hosts = 0, lengths = 0;
  bool te = false, teChunked = false;
  for (;;) {
    lf = std::memchr(data + pos, '\n', in.size() - pos);
    if (!lf) {
      if (in.size() >= limits.MaxHead) return Refuse(431, "head too large");
      return THeadResult();
    }
    end = size_t(static_cast<const char*>(lf) - data);
    if (end + 1 > limits.MaxHead) return Refuse(431, "head too large");
    if (end == pos || data[end - 1] != '\r') return Refuse(400, "line not ended by CR LF");
    std::string_view line = in.substr(pos, end - 1 - pos);
    pos = end + 1;
    if (line.empty()) break;
    if (IsOws(line.front())) return Refuse(400, "folded header line");
    size_t colon = 0;
    while (colon < line.size() && IsTChar((unsigned char)line[colon])) ++colon;
    if (colon == line.size() || line[colon] != ':') return Refuse(400, "malformed header name");
    if (colon == 0) return Refuse(400, "header without a name");
    std::string_view name = line.substr(0, colon), value = Trim(line.substr(colon + 1));
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7F) return Refuse(400, "control character in a header value");
    head.Fields.emplace_back(name, value);

    if (SameAscii(name, "Host")) {
      ++hosts;
    } else if (SameAscii(name, "Content-Length")) {
      if (++lengths > 1) return Refuse(400, "more than one Content-Length");
      if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string_view::npos)
        return Refuse(400, "malformed Content-Length");
      uint64_t n = 0;
      for (char c : value) n = n * 10 + uint64_t(c - '0');
      head.HasLength = true;
      head.Length = n;
    } else if (SameAscii(name, "Transfer-Encoding")) {
      te = true;
      std::string_view list = value, coding;
      bool any = false;
      while (NextListItem(list, coding)) {
        any = true;
        if (teChunked) return Refuse(400, "chunked is not the last transfer coding");
        if (SameAscii(coding, "chunked")) teChunked = true;
        else return Refuse(501, "transfer coding not implemented");
      }
      if (!any) return Refuse(400, "empty Transfer-Encoding");
    } else if (SameAscii(name, "Connection")) {
      std::string_view list = value, option;
      while (NextListItem(list, option)) {
        if (SameAscii(option, "close")) head.KeepAlive = false;
        else if (SameAscii(option, "keep-alive") && head.Minor == 0) head.KeepAlive = true;
      }
    } else if (SameAscii(name, "Expect")) {
      if (SameAscii(value, "100-continue")) head.ExpectContinue = true;
    }
  }
  if (head.Minor >= 1 ? hosts != 1 : hosts > 1) return Refuse(400, hosts ? "more than one Host" : "no Host");
  if (te) {
    // An HTTP/1.0 message cannot be chunked: its framing is not to be trusted.
    if (head.Minor == 0) return Refuse(400, "Transfer-Encoding in HTTP/1.0");
    head.Chunked = true;
    if (head.HasLength) {
      // The coding frames the body; the length may be what a proxy in front used.
      head.HasLength = false;
      head.Length = 0;
      head.CloseAfter = true;
    }
  }
  head.HeadSize = pos;
  THeadResult ok;
  ok.Parse = THeadParse::hpOK;
  return ok;
}

TChunkedDecoder::TResult TChunkedDecoder::Feed(std::string_view in, std::string* body) {
  // Bounds of what is read and dropped: a size line with its extensions, the trailers.
  constexpr size_t kMaxLine = 4096;
  constexpr size_t kMaxTrailer = 64 * 1024;
  consumed_ = 0;
  size_t i = 0;
  auto fail = [&](const char* why) {
    error_ = why;
    consumed_ = i;
    return crError;
  };
  while (i < in.size()) {
    const char c = in[i];
    switch (state_) {
      case csSize: {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d >= 0) {
          if (++digits_ > 15) return fail("chunk size too large");
          left_ = left_ * 16 + uint64_t(d);
          ++i;
          break;
        }
        if (digits_ == 0) return fail("malformed chunk size");
        if (c == '\r') {
          state_ = csSizeLF;
        } else if (c == ';' || IsOws(c)) {
          state_ = csExt;
        } else {
          return fail("malformed chunk size");
        }
        ++i;
        break;
      }
      case csExt:
        if (c == '\r') state_ = csSizeLF;
        else if ((unsigned char)c < 0x20 && c != '\t') return fail("control character in a chunk extension");
        if (++lineLen_ > kMaxLine) return fail("chunk extension too long");
        ++i;
        break;
      case csSizeLF:
        if (c != '\n') return fail("chunk size line not ended by CR LF");
        ++i;
        lineLen_ = 0;
        digits_ = 0;
        if (left_ == 0) {
          state_ = csTrailer;
          trailerEmpty_ = true;
        } else {
          state_ = csData;
        }
        break;
      case csData: {
        size_t n = in.size() - i;
        if (uint64_t(n) > left_) n = size_t(left_);
        if (body) body->append(in.data() + i, n);
        data_ += n;
        left_ -= n;
        i += n;
        if (left_ == 0) state_ = csDataCR;
        break;
      }
      case csDataCR:
        if (c != '\r') return fail("chunk data not ended by CR LF");
        state_ = csDataLF;
        ++i;
        break;
      case csDataLF:
        if (c != '\n') return fail("chunk data not ended by CR LF");
        state_ = csSize;
        ++i;
        break;
      case csTrailer:
        if (++trailer_ > kMaxTrailer) return fail("trailer section too large");
        if (c == '\r') {
          state_ = csTrailerLF;
        } else {
          if (((unsigned char)c < 0x20 && c != '\t') || c == 0x7F) return fail("control character in a trailer");
          trailerEmpty_ = false;
        }
        ++i;
        break;
      case csTrailerLF:
        if (c != '\n') return fail("trailer line not ended by CR LF");
        ++i;
        if (trailerEmpty_) {
          state_ = csDone;
          consumed_ = i;
          return crDone;
        }
        state_ = csTrailer;
        trailerEmpty_ = true;
        break;
      case csDone:
        consumed_ = i;
        return crDone;
    }
  }
  consumed_ = i;
  return state_ == csDone ? crDone : crMore;
}

}  // namespace tss
