// tssPageCache.h - TtssPageCache, a worker's compiled pages: the trees of its engine kept
// by page file, least recently used out, each reused while the page and every file it
// included are unchanged (device, inode, size and modification time).
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include <tessera/tessera.h>

#include "tssWebExport.h"

namespace tss {

class TtssLib;

struct TtssFileStamp {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint64_t Size = 0;
  int64_t MTimeNs = 0;
  bool operator==(const TtssFileStamp&) const = default;
};

class TSS_WEB_API TtssPageCache {
 public:
  struct TEntry {
    std::string Path;
    TtssFileStamp Stamp;
    TCompiledScript Unit;
  };

  // capacity 0: nothing is kept.
  explicit TtssPageCache(size_t capacity = 256);
  ~TtssPageCache();
  TtssPageCache(const TtssPageCache&) = delete;
  TtssPageCache& operator=(const TtssPageCache&) = delete;

  size_t Capacity() const { return capacity_; }
  size_t Size() const { return index_.size(); }

  // The entry of path when the page still has stamp and every file it included is as
  // it was, made the most recently used; a stale entry is dropped. Null otherwise.
  TEntry* Find(const std::string& path, const TtssFileStamp& stamp);
  // Keeps the compile the engine just made of path (read when it had stamp), if the
  // engine gives it up (TTessera::TakeCompiled) and no file of it is so recent that a
  // change within the file system's clock tick could go unseen. The least recently used
  // entry goes when the cache is full.
  void Keep(const std::string& path, const TtssFileStamp& stamp, TTessera& engine);
  void Erase(TEntry* entry);
  void Clear();

  // False when path cannot be examined.
  static bool Stat(const std::string& path, TtssFileStamp& out);
  // Whether a CONST expression calling fn gives the same value at every run: the
  // engine's own operators and the pure routines of the utility library utils (its
  // functions are told apart from the other libraries' by their owner).
  static bool PureFunction(const TFunction& fn, const TtssLib* utils);

 private:
  using TList = std::list<TEntry>;
  size_t capacity_;
  TList lru_;  // most recently used first
  std::unordered_map<std::string_view, TList::iterator> index_;  // keys point into the entries
};

}  // namespace tss
