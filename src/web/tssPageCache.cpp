// tssPageCache.cpp - TtssPageCache: the LRU of compiled pages, the file checks that
// decide whether a kept tree is still the page's, and the functions a kept CONST may call.
#include "tssPageCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <string_view>

namespace tss {

namespace {

// File times come from a clock that moves in ticks of a few milliseconds: a file
// rewritten twice within one tick, to the same size, keeps its stamp. A compile that
// read a file younger than this is therefore not kept, so that such a rewrite is still
// seen.
constexpr int64_t kSettleNs = int64_t(2) * 1000000000;

int64_t WallNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Upper-case names, sorted, for a binary search. Not here: anything that reads the clock,
// the random generator, the locale's settings or a variable argument.
constexpr std::string_view kEnginePure[] = {
    "*", "+", "-", "/", "<", "<=", "<>", "=", ">", ">=", "AND", "COPYRIGHT", "DIV", "LENGTH", "MOD", "NOT", "OR", "XOR", "~",
};
constexpr std::string_view kUtilsPure[] = {
    "ABS",    "COMPARESTR", "COPY",     "COS",        "ENCODEDATE", "ENCODETIME", "EXP",   "FLOATTOSTR",
    "FLOATTOSTRF", "FRAC", "INCMONTH", "INT",        "INTTOHEX",   "INTTOSTR",   "ISLEAPYEAR", "LN",
    "LOGN",   "LOWERCASE",  "PI",       "POS",        "POWER",      "ROUND",      "SIN",   "SQR",
    "SQRT",   "STRTOINT",   "TAN",      "TRUNC",      "UPPERCASE",
};

static_assert(std::is_sorted(std::begin(kEnginePure), std::end(kEnginePure)));
static_assert(std::is_sorted(std::begin(kUtilsPure), std::end(kUtilsPure)));

template <size_t N>
bool Listed(const std::string_view (&names)[N], std::string_view name) {
  return std::binary_search(std::begin(names), std::end(names), name);
}

}  // namespace

TtssPageCache::TtssPageCache(size_t capacity) : capacity_(capacity) {}

TtssPageCache::~TtssPageCache() { Clear(); }

bool TtssPageCache::Stat(const std::string& path, TtssFileStamp& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.Device = uint64_t(st.st_dev);
  out.Inode = uint64_t(st.st_ino);
  out.Size = uint64_t(st.st_size);
  out.MTimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool TtssPageCache::PureFunction(const TFunction& fn, const TtssLib* utils) {
  if (fn.Withdrawn) return false;
  if (fn.Lib == nullptr) return Listed(kEnginePure, fn.Name);
  return utils && fn.Lib == utils && Listed(kUtilsPure, fn.Name);
}

TtssPageCache::TEntry* TtssPageCache::Find(const std::string& path, const TtssFileStamp& stamp) {
  auto it = index_.find(std::string_view(path));
  if (it == index_.end()) return nullptr;
  TEntry& e = *it->second;
  bool fresh = e.Stamp == stamp && !e.Unit.Empty();
  if (fresh) {
    for (const TIncludedFile& f : e.Unit.Includes()) {
      TtssFileStamp now;
      if (!Stat(f.Path, now) || now != TtssFileStamp{f.Device, f.Inode, f.Size, f.MTimeNs}) {
        fresh = false;
        break;
      }
    }
  }
  if (!fresh) {
    Erase(&e);
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  return &e;
}

void TtssPageCache::Keep(const std::string& path, const TtssFileStamp& stamp, TTessera& engine) {
  if (capacity_ == 0 || !engine.CompileReusable()) return;
  const int64_t settled = WallNs() - kSettleNs;
  if (stamp.MTimeNs > settled) return;
  for (const TIncludedFile& f : engine.IncludedFiles())
    if (!f.Stated || f.MTimeNs > settled) return;
  auto old = index_.find(std::string_view(path));
  if (old != index_.end()) Erase(&*old->second);
  if (index_.size() >= capacity_) Erase(&lru_.back());
  lru_.emplace_front();
  TEntry& e = lru_.front();
  if (!engine.TakeCompiled(e.Unit)) {
    lru_.pop_front();
    return;
  }
  e.Path = path;
  e.Stamp = stamp;
  index_.emplace(std::string_view(e.Path), lru_.begin());
}

void TtssPageCache::Erase(TEntry* entry) {
  auto it = index_.find(std::string_view(entry->Path));
  if (it == index_.end() || &*it->second != entry) return;
  TList::iterator pos = it->second;
  index_.erase(it);
  lru_.erase(pos);
}

void TtssPageCache::Clear() {
  index_.clear();
  lru_.clear();
}

}  // namespace tss
