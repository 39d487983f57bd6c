// tssLocale.cpp - the Ansi case mappings and collation on UTF-8 text through ICU, with the
// ICU locale chosen by SetLocale (the root locale until then).
//
// ICU is opened on first use, not linked: its libraries cost a process over 2 MiB of
// resident pages and measurable start-up time, and most scripts never call the three
// functions that need it. Only ICU's C interface is used, through the entry points of the
// version whose headers we were built against.
#include <dlfcn.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tssSysUtils.h"

namespace tss {

namespace {

// The headers rename every entry point to carry the version (ucol_open is ucol_open_72),
// so expanding a name before quoting it gives the symbol to look up.
#define TSS_ICU_QUOTE2(x) #x
#define TSS_ICU_QUOTE(x) TSS_ICU_QUOTE2(x)

struct IcuApi {
  decltype(&u_strFromUTF8WithSub) fromUtf8 = nullptr;
  decltype(&u_strToUTF8) toUtf8 = nullptr;
  decltype(&u_strToUpper) toUpper = nullptr;
  decltype(&u_strToLower) toLower = nullptr;
  decltype(&uloc_getLanguage) language = nullptr;
  decltype(&ucol_open) open = nullptr;
  decltype(&ucol_close) close = nullptr;
  decltype(&ucol_setStrength) setStrength = nullptr;
  decltype(&ucol_strcollUTF8) collate = nullptr;
};

template <typename F>
bool Bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  return slot != nullptr;
}

// Null when ICU cannot be opened: case mapping then covers ASCII only and collation falls
// back to byte order. The library stays open for the life of the process.
const IcuApi* Icu() {
  static const IcuApi* api = [] () -> const IcuApi* {
    // The i18n library brings the common one in as its dependency, and dlsym on its
    // handle searches both.
    void* lib = dlopen("libicui18n.so." TSS_ICU_QUOTE(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static IcuApi a;
    bool ok = Bind(lib, TSS_ICU_QUOTE(u_strFromUTF8WithSub), a.fromUtf8) &&
              Bind(lib, TSS_ICU_QUOTE(u_strToUTF8), a.toUtf8) &&
              Bind(lib, TSS_ICU_QUOTE(u_strToUpper), a.toUpper) &&
              Bind(lib, TSS_ICU_QUOTE(u_strToLower), a.toLower) &&
              Bind(lib, TSS_ICU_QUOTE(uloc_getLanguage), a.language) &&
              Bind(lib, TSS_ICU_QUOTE(ucol_open), a.open) &&
              Bind(lib, TSS_ICU_QUOTE(ucol_close), a.close) &&
              Bind(lib, TSS_ICU_QUOTE(ucol_setStrength), a.setStrength) &&
              Bind(lib, TSS_ICU_QUOTE(ucol_strcollUTF8), a.collate);
    return ok ? &a : nullptr;
  }();
  return api;
}

struct LocaleChoice {
  std::string name;  // an ICU locale ID; empty is the root locale
  // Turkish, Azeri and Lithuanian map some ASCII letters specially (i to dotted capital I),
  // so ASCII text may skip ICU only in other locales.
  bool asciiIsPlain;
};

std::shared_ptr<const LocaleChoice> MakeChoice(const char* name) {
  std::string id = name ? name : "";
  bool plain = true;
  if (!id.empty()) {
    char lang[ULOC_LANG_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    if (const IcuApi* icu = Icu()) icu->language(id.c_str(), lang, ULOC_LANG_CAPACITY, &status);
    std::string_view l = U_SUCCESS(status) ? lang : "";
    plain = l != "tr" && l != "az" && l != "lt";
  }
  return std::make_shared<const LocaleChoice>(LocaleChoice{std::move(id), plain});
}

struct CollatorCloser {
  void operator()(UCollator* c) const {
    if (const IcuApi* icu = Icu()) icu->close(c);
  }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

// SetLocale publishes a new choice under the mutex and then bumps the generation; each
// thread keeps a copy of the choice and a collator of its own (no ICU object is shared
// between threads) and takes the mutex only when the generation has moved on.
std::mutex g_mutex;
std::shared_ptr<const LocaleChoice> g_choice;  // guarded by g_mutex; null means root
std::atomic<uint64_t> g_generation{0};

struct ThreadLocale {
  uint64_t generation = UINT64_MAX;
  std::shared_ptr<const LocaleChoice> choice;
  CollatorPtr collator;
};

ThreadLocale& ForThisThread() {
  thread_local ThreadLocale tl;
  uint64_t gen = g_generation.load(std::memory_order_acquire);
  if (tl.generation != gen) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      tl.choice = g_choice;
    }
    if (!tl.choice) tl.choice = MakeChoice(nullptr);
    tl.generation = gen;
    tl.collator.reset();
  }
  return tl;
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Runs an ICU call that fills a buffer and answers the length of its result, growing the
// buffer once when ICU reports the length it needs.
template <typename T, typename Call>
bool Fill(std::vector<T>& buf, int32_t& len, Call call) {
  UErrorCode status = U_ZERO_ERROR;
  len = call(buf.data(), static_cast<int32_t>(buf.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    buf.resize(static_cast<size_t>(len) + 1);
    status = U_ZERO_ERROR;
    len = call(buf.data(), static_cast<int32_t>(buf.size()), &status);
  }
  return U_SUCCESS(status);
}

// Ill-formed UTF-8 becomes U+FFFD (EF BF BD) in the result: ICU replaces each maximal
// ill-formed subsequence.
std::string MapCase(std::string_view s, bool upper) {
  const LocaleChoice& choice = *ForThisThread().choice;
  auto ascii = [&] { return upper ? UpperCase(s) : LowerCase(s); };
  const IcuApi* icu = nullptr;
  if ((choice.asciiIsPlain && IsAscii(s)) || (icu = Icu()) == nullptr || s.size() > INT32_MAX / 2)
    return ascii();
  const int32_t n = static_cast<int32_t>(s.size());
  std::vector<UChar> src(s.size() + 1);
  int32_t srcLen = 0;
  if (!Fill(src, srcLen, [&](UChar* d, int32_t cap, UErrorCode* st) {
        int32_t len = 0;
        icu->fromUtf8(d, cap, &len, s.data(), n, 0xFFFD, nullptr, st);
        return len;
      }))
    return ascii();
  std::vector<UChar> mapped(static_cast<size_t>(srcLen) + 16);
  int32_t mappedLen = 0;
  auto map = [&](UChar* d, int32_t cap, UErrorCode* st) {
    return upper ? icu->toUpper(d, cap, src.data(), srcLen, choice.name.c_str(), st)
                 : icu->toLower(d, cap, src.data(), srcLen, choice.name.c_str(), st);
  };
  if (!Fill(mapped, mappedLen, map)) return ascii();
  std::vector<char> out(s.size() + 16);
  int32_t outLen = 0;
  if (!Fill(out, outLen, [&](char* d, int32_t cap, UErrorCode* st) {
        int32_t len = 0;
        icu->toUtf8(d, cap, &len, mapped.data(), mappedLen, st);
        return len;
      }))
    return ascii();
  return std::string(out.data(), static_cast<size_t>(outLen));
}

UCollator* CollatorForThisThread(const IcuApi& icu) {
  ThreadLocale& tl = ForThisThread();
  if (!tl.collator) {
    UErrorCode status = U_ZERO_ERROR;
    CollatorPtr c(icu.open(tl.choice->name.c_str(), &status));
    if (U_FAILURE(status) || !c) {
      status = U_ZERO_ERROR;
      c.reset(icu.open("", &status));
      if (U_FAILURE(status)) c.reset();
    }
    if (c) icu.setStrength(c.get(), UCOL_TERTIARY);
    tl.collator = std::move(c);
  }
  return tl.collator.get();
}

}  // namespace

std::string AnsiUpperCase(std::string_view s) { return MapCase(s, true); }

std::string AnsiLowerCase(std::string_view s) { return MapCase(s, false); }

int AnsiCompareStr(std::string_view a, std::string_view b) {
  const IcuApi* icu = Icu();
  if (icu != nullptr && a.size() <= INT32_MAX && b.size() <= INT32_MAX) {
    if (UCollator* c = CollatorForThisThread(*icu)) {
      UErrorCode status = U_ZERO_ERROR;
      UCollationResult r = icu->collate(c, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                        static_cast<int32_t>(b.size()), &status);
      if (U_SUCCESS(status)) return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
    }
  }
  // Without ICU, byte order is the only order left.
  int r = a.compare(b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

void SetLocale(const char* icuLocaleName) {
  std::shared_ptr<const LocaleChoice> choice = MakeChoice(icuLocaleName);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_choice = std::move(choice);
  g_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace tss
