// tssFunctionList.h - `tss functions`: every function bound to an engine, grouped by the
// library that registered it, with its patterns and result in the declaration notation
// (`Find(string, string), (string, string, integer) : integer`), as text or as the
// Markdown tables of the language reference.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace tss {

class TFunction;
class TTessera;
class TtssLib;

// One pattern list and result as a host would declare the function.
std::string DeclarationOf(const TFunction& f);

// groups: a heading per library, in the order to print; functions of no library listed
// there (the engine's own) come first under "Built-in functions".
std::string FunctionTable(const TTessera& engine, const std::vector<std::pair<std::string, const TtssLib*>>& groups,
                          bool markdown);

// `tss functions [--markdown]`: binds every library the program offers (those of run and
// those of a serve worker) to one engine and prints the table; returns the exit status.
int FunctionsMain(int argc, char** argv);

}  // namespace tss
