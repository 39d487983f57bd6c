// tssExport.h - the export macro of the engine's public symbols.
// Everything not marked TSS_API stays hidden inside libtsscore.
#pragma once

#if defined(TSS_BUILDING_CORE)
#define TSS_API __attribute__((visibility("default")))
#else
#define TSS_API
#endif
