// fuzz_request.cpp - libFuzzer target: the page server's request path on bytes. The
// input is split at its first four line breaks into a request path, a query string, a
// Cookie header and a Content-Type; the rest is the body. The path is decoded and mapped
// onto a small site that holds a symbolic link out of its root; the fields are parsed as
// the server parses them. A mapped file outside the root, or a path that does not
// survive encoding and decoding, is a finding.
// The whole input is also read as the bytes of a request on the wire: its head framed
// as the server frames it and what follows as a chunked body. A head accepted with
// framing that two readers could take differently (two lengths, a length beside a
// coding, a field name that is not a token, a value with a line break), a head whose
// end depends on where the bytes were split, or a chunked body read differently in
// pieces than whole, is a finding.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "web/tssHttpFramingInternal.h"
#include "web/tssHttpRequestParse.h"

using namespace tss;

namespace {

// The site, made once: root/{page.tsp, dir/index.tsp, html/index.html, empty/,
// out -> the folder above, secret -> a file beside the root}.
const std::string& SiteRoot() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/tss-fuzz-site-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    std::string base = tmpl;
    std::string r = base + "/root";
    mkdir(r.c_str(), 0700);
    mkdir((r + "/dir").c_str(), 0700);
    mkdir((r + "/html").c_str(), 0700);
    mkdir((r + "/empty").c_str(), 0700);
    for (const std::string& f : {base + "/secret.txt", r + "/page.tsp", r + "/dir/index.tsp", r + "/html/index.html"})
      if (FILE* fp = std::fopen(f.c_str(), "w")) std::fclose(fp);
    if (symlink(base.c_str(), (r + "/out").c_str()) != 0) std::abort();
    if (symlink((base + "/secret.txt").c_str(), (r + "/secret").c_str()) != 0) std::abort();
    char real[4096];
    if (!realpath(r.c_str(), real)) std::abort();
    static std::string made;
    made = base;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return std::string(real);
  }();
  return root;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c)) || c == 0) return false;
  return true;
}

void CheckFraming(std::string_view wire) {
  THeadLimits limits;
  limits.MaxRequestLine = 200;
  limits.MaxHead = 1024;
  THttpHead head;
  const THeadResult r = ParseRequestHead(wire, head, limits);
  if (r.Parse == THeadParse::hpRefused) {
    switch (r.Status) {
      case 400: case 414: case 431: case 501: case 505: break;
      default: std::abort();
    }
  }
  if (r.Parse == THeadParse::hpOK) {
    if (head.HeadSize > wire.size() || head.HeadSize > limits.MaxHead) std::abort();
    // Only an empty line ends a head.
    if (head.HeadSize < 4 || wire.substr(head.HeadSize - 4, 4) != "\r\n\r\n") std::abort();
    if (head.Chunked && head.HasLength) std::abort();
    if (head.CloseAfter && !head.Chunked) std::abort();
    int lengths = 0, hosts = 0;
    for (const auto& [name, value] : head.Fields) {
      if (!IsToken(name)) std::abort();
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) std::abort();
      if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) std::abort();
      if (name.size() == 14 && strncasecmp(name.data(), "Content-Length", 14) == 0) ++lengths;
      if (name.size() == 4 && strncasecmp(name.data(), "Host", 4) == 0) ++hosts;
    }
    if (lengths > 1 || hosts > 1 || (head.Minor >= 1 && hosts != 1)) std::abort();
    // The same head cut anywhere short of its end is never taken for a whole one.
    for (size_t cut : {size_t(0), head.HeadSize / 2, head.HeadSize - 1}) {
      THttpHead part;
      if (ParseRequestHead(wire.substr(0, cut), part, limits).Parse == THeadParse::hpOK) std::abort();
    }
    // Bytes after the head do not change where it ends.
    THttpHead again;
    if (ParseRequestHead(wire.substr(0, head.HeadSize), again, limits).Parse != THeadParse::hpOK ||
        again.HeadSize != head.HeadSize)
      std::abort();
  }

  // The same bytes as a chunked body, whole and a byte at a time.
  TChunkedDecoder whole, bytes;
  std::string a, b;
  const TChunkedDecoder::TResult ra = whole.Feed(wire, &a);
  TChunkedDecoder::TResult rb = TChunkedDecoder::crMore;
  size_t used = 0;
  for (size_t i = 0; i < wire.size() && rb == TChunkedDecoder::crMore; ++i) {
    rb = bytes.Feed(wire.substr(i, 1), &b);
    used += bytes.Consumed();
  }
  if (ra != rb || a != b || whole.DataSize() != a.size()) std::abort();
  if (ra == TChunkedDecoder::crDone && whole.Consumed() != used) std::abort();
}

std::string_view NextLine(std::string_view& s) {
  size_t nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckFraming(in);
  std::string_view path = NextLine(in), query = NextLine(in), cookie = NextLine(in), ctype = NextLine(in);
  std::string_view body = in;

  std::string decoded;
  if (DecodeUrlPath(path, decoded) == TUrlPathStatus::upOK) {
    if (decoded.find("/../") != std::string::npos || decoded.find('\0') != std::string::npos) std::abort();
    const std::string& root = SiteRoot();
    TFileMapping m = MapUrlPathToFile(root, decoded);
    if (m.Status == TFileMapStatus::fmFile) {
      if (m.File.compare(0, root.size() + 1, root + "/") != 0) std::abort();
      if (m.File.find("secret") != std::string::npos) std::abort();
    }
    // What a redirect sends back must decode to the same path.
    std::string again;
    if (DecodeUrlPath(PercentEncodePath(decoded), again) != TUrlPathStatus::upOK || again != decoded) std::abort();
  }

  TFieldLimits limits;
  limits.MaxFields = 64;
  TFieldList q, c, b;
  ParseUrlEncoded(query, q, limits);
  ParseCookieHeader(cookie, c, limits);
  ParseBodyFields(body, ctype, b, limits);
  if (q.Count() > 64 || c.Count() > 64 || b.Count() > 64) std::abort();
  // Multipart values are slices of the body: never longer than it.
  for (const TFieldList::TEntry& e : b.Entries())
    if (e.Value.size() > body.size()) std::abort();
  volatile size_t sink = HeaderParam(ctype, "boundary").size() + HeaderParam(cookie, "name").size();
  (void)sink;
  return 0;
}
