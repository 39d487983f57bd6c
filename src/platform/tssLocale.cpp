// tssLocale.cpp - the Ansi case mappings and collation on UTF-8 text through ICU, with the
// ICU locale chosen by SetLocale (the root locale until then).
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/tssSysUtils.h"

namespace tss {

namespace {

struct LocaleChoice {
  icu::Locale locale;
  // Turkish, Azeri and Lithuanian map some ASCII letters specially (i to dotted capital I),
  // so ASCII text may skip ICU only in other locales.
  bool asciiIsPlain;
};

std::shared_ptr<const LocaleChoice> MakeChoice(const char* name) {
  icu::Locale loc = name && *name ? icu::Locale(name) : icu::Locale::getRoot();
  std::string lang = loc.getLanguage();
  bool plain = lang != "tr" && lang != "az" && lang != "lt";
  return std::make_shared<const LocaleChoice>(LocaleChoice{loc, plain});
}

// SetLocale publishes a new choice under the mutex and then bumps the generation; each
// thread keeps a copy of the choice and a collator of its own (no ICU object is shared
// between threads) and takes the mutex only when the generation has moved on.
std::mutex g_mutex;
std::shared_ptr<const LocaleChoice> g_choice;  // guarded by g_mutex; null means root
std::atomic<uint64_t> g_generation{0};

struct ThreadLocale {
  uint64_t generation = UINT64_MAX;
  std::shared_ptr<const LocaleChoice> choice;
  std::unique_ptr<icu::Collator> collator;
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

// Ill-formed UTF-8 becomes U+FFFD (EF BF BD) in the result: ICU replaces each maximal
// ill-formed subsequence.
std::string MapCase(std::string_view s, bool upper) {
  const LocaleChoice& choice = *ForThisThread().choice;
  if (choice.asciiIsPlain && IsAscii(s)) return upper ? UpperCase(s) : LowerCase(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (upper) {
    u.toUpper(choice.locale);
  } else {
    u.toLower(choice.locale);
  }
  std::string out;
  out.reserve(s.size());
  u.toUTF8String(out);
  return out;
}

icu::Collator* CollatorForThisThread() {
  ThreadLocale& tl = ForThisThread();
  if (!tl.collator) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(tl.choice->locale, status));
    if (U_FAILURE(status) || !c) {
      status = U_ZERO_ERROR;
      c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
      if (U_FAILURE(status)) c.reset();
    }
    if (c) c->setStrength(icu::Collator::TERTIARY);
    tl.collator = std::move(c);
  }
  return tl.collator.get();
}

}  // namespace

std::string AnsiUpperCase(std::string_view s) { return MapCase(s, true); }

std::string AnsiLowerCase(std::string_view s) { return MapCase(s, false); }

int AnsiCompareStr(std::string_view a, std::string_view b) {
  icu::Collator* c = CollatorForThisThread();
  if (c != nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = c->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                        icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_SUCCESS(status)) return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
  }
  // Without ICU data, byte order is the only order left.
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
