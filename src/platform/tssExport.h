// tssExport.h - the export macro of the engine's public symbols.
// Everything not marked TSS_API stays hidden inside libtsscore.
#pragma once

#if defined(TSS_BUILDING_CORE)
#define TSS_API __attribute__((visibility("default")))
#else
#define TSS_API
#endif

// For the few tiny operations on the interpreter's hot path that the optimiser would
// otherwise outline as clones.
#define TSS_HOT_INLINE [[gnu::always_inline]] inline
