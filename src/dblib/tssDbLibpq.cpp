// tssDbLibpq.cpp - opens libpq on first use and fills the function table.
#include "dblib/tssDbLibpq.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace tss::detail {

const TLibpq* Libpq(const char** error) {
  static std::once_flag once;
  static TLibpq table;
  static const TLibpq* loaded = nullptr;
  static std::string why;
  std::call_once(once, [] {
    void* lib = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = ::dlerror();
      why = std::string("libpq cannot be loaded: ") + (e ? e : "libpq.so.5 not found");
      return;
    }
    bool complete = true;
#define TSS_LIBPQ_LOAD(name)                                                    \
  table.name = reinterpret_cast<decltype(table.name)>(::dlsym(lib, #name));   \
  if (!table.name) {                                                          \
    complete = false;                                                          \
    why = "libpq lacks " #name;                                                \
  }
    TSS_LIBPQ_FUNCTIONS(TSS_LIBPQ_LOAD)
#undef TSS_LIBPQ_LOAD
    // Kept open for the life of the process: connections of any thread may use it.
    if (complete) loaded = &table;
  });
  if (!loaded && error) *error = why.c_str();
  return loaded;
}

}  // namespace tss::detail
