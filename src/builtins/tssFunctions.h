// tssFunctions.h - the built-in functions every engine starts with: the statement
// functions (blocks, assignment, arrays, output, loops, signals) and the operators.
#pragma once
#include "../platform/tssExport.h"

namespace tss {

class TTessera;

// Registers the 37 built-ins, in their fixed order, with the engine.
TSS_API void AddFunctions(TTessera* engine);

// The banner the script function copyright returns.
TSS_API const char* CopyrightBanner();

}  // namespace tss
