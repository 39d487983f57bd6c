// tssConsole.cpp - the tss program's console output: script output and script errors.
#include "tssConsole.h"

#include <algorithm>

#include "engine/tssEngine.h"

namespace tss {

void WriteOutput(TTessera& engine) {
  std::fwrite(engine.Output.data(), 1, engine.Output.size(), stdout);
  std::fflush(stdout);
  engine.Output.clear();
}

std::string DescribeError(const std::string& message, const std::string& line, int col) {
  std::string out = message + "\n";
  if (line.empty() || col < 1) return out;
  // A window of the line around the column, so that a huge one-line script stays readable.
  size_t at = std::min(size_t(col - 1), line.size());
  size_t from = at > 60 ? at - 60 : 0;
  size_t to = std::min(line.size(), at + 60);
  std::string shown = (from ? "..." : "") + line.substr(from, to - from) + (to < line.size() ? "..." : "");
  std::string caret(from ? 3 : 0, ' ');
  for (size_t i = from; i < at; ++i) caret += line[i] == '\t' ? '\t' : ' ';
  return out + "  " + shown + "\n  " + caret + "^\n";
}

std::string DescribeScriptError(const EScriptError& e) { return DescribeError(e.Message, GetErrorLine(e), e.ErrorPos.Col); }

void ReportError(const std::string& message, const std::string& line, int col) {
  Write(stderr, DescribeError(message, line, col));
}

void ReportScriptError(const EScriptError& e) { Write(stderr, DescribeScriptError(e)); }

}  // namespace tss
