// tssCheck.h - `tss check`: compiles a text and reports every syntax error it can find
// in one pass, as the program's usual message with its source line, or as
// FILE:LINE:COLUMN: message lines for editors and CI problem matchers.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tss {

class TTessera;
class EScriptError;

struct TCheckReport {
  std::string File;  // as the user named it; an include file as its message names it
  int Line = 0;
  int Col = 0;
  std::string Message;  // the bare message, without its position suffix
  std::string Full;     // the message as `tss run` prints it, and the caret lines
};

// Compiles text on the engine (its libraries bound, its mode and include path set) and
// returns the errors found, at most maxErrors. After an error in a statement that stands
// on its own, the statement is blanked (its line up to the next ";"), keeping every
// position, and the text is compiled again; the search stops at the first error inside
// an include file, at the end of the text, or where blanking would cut through a block
// or a page passage, because what the compiler would say after that is guesswork.
// describe gives an error's full report (message, source line, caret) as tss run prints it.
std::vector<TCheckReport> CheckText(TTessera& engine, const std::string& text, const std::string& file,
                                    const std::function<std::string(const EScriptError&)>& describe,
                                    int maxErrors = 100);

// Prints the reports: gnu = FILE:LINE:COLUMN: message, one line each; otherwise the
// message and the caret lines of each error.
void PrintCheckReports(const std::vector<TCheckReport>& reports, bool gnu, std::FILE* to);

}  // namespace tss
