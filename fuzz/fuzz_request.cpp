// fuzz_request.cpp - libFuzzer target: the page server's request path on bytes. The
// input is split at its first four line breaks into a request path, a query string, a
// Cookie header and a Content-Type; the rest is the body. The path is decoded and mapped
// onto a small site that holds a symbolic link out of its root; the fields are parsed as
// the server parses them. A mapped file outside the root, or a path that does not
// survive encoding and decoding, is a finding.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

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

std::string_view NextLine(std::string_view& s) {
  size_t nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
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
