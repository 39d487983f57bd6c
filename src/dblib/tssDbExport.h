// tssDbExport.h - the export macro of libtssdb (the database and data-file libraries).
// Everything not marked TSS_DB_API stays hidden inside the library.
#pragma once

#if defined(TSS_BUILDING_DB)
#define TSS_DB_API __attribute__((visibility("default")))
#else
#define TSS_DB_API
#endif
