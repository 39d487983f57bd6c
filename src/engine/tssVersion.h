// tssVersion.h - the engine library's version text.
#pragma once
#include "../platform/tssExport.h"

namespace tss {
TSS_API const char* TesseraVersion();
}  // namespace tss
