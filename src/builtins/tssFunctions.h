// tssFunctions.h - the built-in functions every engine starts with: the statement
// functions (blocks, assignment, arrays, output, loops, signals) and the operators.
#pragma once
#include "../platform/tssExport.h"

namespace tss {

class TTessera;

// Registers the 37 built-ins, in their fixed order, with the engine (every engine does
// this when it is made).
TSS_API void AddBuiltinFunctions(TTessera* engine);
// The same under its former name.
[[deprecated("use AddBuiltinFunctions")]] inline void AddFunctions(TTessera* engine) { AddBuiltinFunctions(engine); }

// The banner the script function copyright returns.
TSS_API const char* CopyrightBanner();

}  // namespace tss
