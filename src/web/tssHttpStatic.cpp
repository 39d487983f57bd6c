// tssHttpStatic.cpp - files that are not pages: opened for the loop to send with
// sendfile, their Content-Type from the extension, Last-Modified and If-Modified-Since.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tssHttpServerInternal.h"
#include "tssIsapiInternal.h"

namespace tss {

namespace {

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

const char* ContentTypeOf(std::string_view file) {
  struct TType {
    const char* ext;
    const char* type;
  };
  static constexpr TType kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},             {".txt", "text/plain; charset=utf-8"},
      {".ico", "image/x-icon"},
  };
  for (const TType& t : kTypes)
    if (EndsWithNoCase(file, t.ext)) return t.type;
  return "application/octet-stream";
}

unsigned OpenStatic(const std::string& file, std::string_view ifModifiedSince, TStaticFile& out) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return 404;
  }
  out.LastModified = HttpDateUnix(int64_t(st.st_mtime));
  int64_t since = 0;
  if (!ifModifiedSince.empty() && detail::ParseHttpDate(ifModifiedSince, since) && int64_t(st.st_mtime) <= since) {
    ::close(fd);
    return 304;
  }
  out.Fd = fd;
  out.Size = uint64_t(st.st_size);
  out.ContentType = ContentTypeOf(file);
  return 200;
}

}  // namespace tss
