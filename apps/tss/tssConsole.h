// tssConsole.h - what the tss program's commands share on the console: writing with
// stdio, the script's output so far, and a script error with its source line and caret.
#pragma once
#include <cstdio>
#include <string>

namespace tss {

class EScriptError;
class TTessera;

// stdio, not iostreams: the program then never builds the stream locales, which would
// cost start-up time and resident memory on every run.
inline void Write(std::FILE* to, const std::string& s) { std::fwrite(s.data(), 1, s.size(), to); }

// Writes what the script sent so far and drops it from the engine.
void WriteOutput(TTessera& engine);

// The message, then line (as below), as text.
std::string DescribeError(const std::string& message, const std::string& line, int col);
std::string DescribeScriptError(const EScriptError& e);

// The message, then line (the source line, without its line end) with a caret under
// column col (1-based); the line is left out when it is empty or col is unset.
void ReportError(const std::string& message, const std::string& line, int col);
// The same for a script error, from the source text it carries.
void ReportScriptError(const EScriptError& e);

}  // namespace tss
