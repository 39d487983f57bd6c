// tssExport.h - the export macro of the engine's public symbols.
// Everything not marked TSS_API stays hidden inside libtsscore.
#pragma once

#if defined(TSS_BUILDING_CORE)
#define TSS_API __attribute__((visibility("default")))
#else
#define TSS_API
#endif

// For the operations on the interpreter's hot path that the optimiser would otherwise
// outline as clones. Sanitizer builds leave the choice to the compiler: forced inlining
// of the lowered form's closures makes their instrumented build take many minutes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TSS_HOT_INLINE inline
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TSS_HOT_INLINE inline
#endif
#endif
#ifndef TSS_HOT_INLINE
#define TSS_HOT_INLINE [[gnu::always_inline]] inline
#endif
