// tssVersion.cc - the library's own translation unit; every other object comes from the
// layer archives linked in whole.
#include "engine/tssVersion.h"

namespace tss {
TSS_API const char* TesseraVersion() { return "1.0.0"; }
}  // namespace tss
