// tssFiles.cpp - text files read as lines.
#include "platform/tssFiles.h"

#include <fstream>
#include <sstream>

namespace tss {

bool ReadTextLines(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  const std::string raw = ss.str();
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
