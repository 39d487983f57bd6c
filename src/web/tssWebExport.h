// tssWebExport.h - the export macro of the web library's public symbols.
// Everything not marked TSS_WEB_API stays hidden inside libtssweb.
#pragma once

#if defined(TSS_BUILDING_WEB)
#define TSS_WEB_API __attribute__((visibility("default")))
#else
#define TSS_WEB_API
#endif
