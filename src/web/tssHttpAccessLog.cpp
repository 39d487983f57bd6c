// tssHttpAccessLog.cpp - the access log in the combined format: opened once, opened
// again on a rotation (SIGHUP) without a line lost or split, and a failing disk said
// once per run of failures instead of once per line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tssHttpServerInternal.h"

namespace tss {

namespace {

// Characters of client data that may not reach a log line raw.
void AppendLogSafe(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
}

std::string LogTime(std::time_t t) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm lt{};
  localtime_r(&t, &lt);
  long off = lt.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld", lt.tm_mday, kMonths[lt.tm_mon],
                lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec, sign, off / 60, off % 60);
  return buf;
}

void Say(const std::string& s) {
  std::string line = "tss serve: " + s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string FormatLogLine(const TLogEntry& e) {
  std::string line;
  line.reserve(256);
  line += e.Client;
  line += " - - [";
  line += LogTime(e.Started);
  line += "] \"";
  AppendLogSafe(line, e.Method);
  line += ' ';
  AppendLogSafe(line, e.Target);
  line += ' ';
  AppendLogSafe(line, e.Version);
  line += "\" ";
  line += e.Status ? std::to_string(e.Status) : std::string("-");
  line += ' ';
  line += e.Bytes ? std::to_string(e.Bytes) : std::string("-");
  line += " \"";
  if (!e.Referer.empty()) AppendLogSafe(line, e.Referer); else line += '-';
  line += "\" \"";
  if (!e.Agent.empty()) AppendLogSafe(line, e.Agent); else line += '-';
  line += "\"\n";
  return line;
}

void TAccessLog::Open(const std::string& target) {
  path_ = target;
  if (target.empty()) return;
  if (target == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  fd_ = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw Exception("cannot open the access log " + target + ": " + std::strerror(errno));
  own_ = true;
}

void TAccessLog::OpenStderr() {
  path_ = "(standard error)";
  fd_ = STDERR_FILENO;
}

void TAccessLog::Reopen() {
  if (!own_) return;
  const int fresh = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fresh < 0) {
    Say("cannot open the access log " + path_ + " again: " + std::strerror(errno) + " (still writing the old one)");
    return;
  }
  // The descriptor's number stays: a loop writing at this moment writes to the old
  // file or the new one, never to a descriptor that was closed and reused.
  if (::dup3(fresh, fd_, O_CLOEXEC) < 0) Say("cannot open the access log " + path_ + " again: " + std::strerror(errno));
  ::close(fresh);
}

void TAccessLog::Close() {
  if (own_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
  own_ = false;
}

void TAccessLog::Write(const std::string& line) {
  const ssize_t n = ::write(fd_, line.data(), line.size());
  if (n == ssize_t(line.size())) {
    if (failing_.load(std::memory_order_relaxed) && failing_.exchange(false)) Say("the access log is written again");
    return;
  }
  const int err = n < 0 ? errno : ENOSPC;
  if (!failing_.exchange(true))
    Say("cannot write the log " + (path_ == "-" ? std::string("(standard output)") : path_) + ": " +
        std::strerror(err) + "; lines are lost until it can be written again");
}

}  // namespace tss
