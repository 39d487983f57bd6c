// tssFiles.cpp - text files read as lines.
#include "platform/tssFiles.h"

#include <cerrno>

namespace tss {

// stdio rather than iostreams: a program that never touches a stream then never builds
// the iostream locales, which costs start-up time and resident pages.
bool ReadStream(std::FILE* f, std::string& out) {
  out.clear();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return !std::ferror(f);
}

bool ReadFileBytes(const std::string& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  bool ok = ReadStream(f, out);
  int err = errno;
  std::fclose(f);
  errno = err;
  return ok;
}

bool ReadTextLines(const std::string& path, std::string& out) {
  std::string raw;
  if (!ReadFileBytes(path, raw)) return false;
  out.clear();
  out.reserve(raw.size() + raw.size() / 16 + 2);
  size_t i = 0;
  const size_t n = raw.size();
  while (i < n) {
    size_t j = i;
    while (j < n && raw[j] != '\r' && raw[j] != '\n') ++j;
    out.append(raw, i, j - i);
    out += "\r\n";
    if (j < n && raw[j] == '\r' && j + 1 < n && raw[j + 1] == '\n')
      j += 2;
    else if (j < n)
      ++j;
    i = j;
  }
  return true;
}

}  // namespace tss
