// tssNodePool.cpp - the memory of tree nodes: bump allocation from per-thread chunks.
//
// Each node is preceded by a header naming its chunk. A chunk counts its live nodes and
// returns to the heap when the count drops to zero; a node may therefore be freed on any
// thread, and a chunk lives exactly as long as its last node. While its thread still
// carves from it the count holds a large bias instead of the nodes made so far, so that
// making a node touches no shared counter: the thread settles the count once, when it
// moves on to a new chunk. Sanitizer builds take every node from the heap, so that
// their checks still see each node's lifetime.
#include <atomic>
#include <cstddef>
#include <new>

#include "runtime/tssExpr.h"

namespace tss {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

constexpr size_t kAlign = 16;  // as the global operator new, for any host node
constexpr size_t kChunkBytes = size_t(64) << 10;
constexpr size_t kLargestPooled = 2048;

// More than a chunk can ever hold, so that frees of its nodes cannot bring the count of a
// chunk still in use to zero.
constexpr int64_t kInUse = int64_t(1) << 40;

struct TChunk {
  std::atomic<int64_t> live{kInUse};
};

struct alignas(kAlign) THeader {
  TChunk* chunk;  // null: the node has the heap block to itself
};
static_assert(sizeof(THeader) == kAlign && sizeof(TChunk) <= kAlign);

void Release(TChunk* c, int64_t count = 1) noexcept {
  if (c->live.fetch_sub(count, std::memory_order_acq_rel) == count) {
    c->~TChunk();
    ::operator delete(static_cast<void*>(c));
  }
}

class TPool {
 public:
  TPool() = default;
  TPool(const TPool&) = delete;
  TPool& operator=(const TPool&) = delete;
  ~TPool() { Retire(); }

  void* Allocate(size_t size) {
    const size_t need = (sizeof(THeader) + size + kAlign - 1) & ~(kAlign - 1);
    if (chunk_ == nullptr || size_t(end_ - next_) < need) Refill();
    char* p = next_;
    next_ += need;
    ++made_;
    return new (p) THeader{chunk_} + 1;
  }

 private:
  void Refill() {
    char* mem = static_cast<char*>(::operator new(kChunkBytes));
    Retire();
    chunk_ = new (mem) TChunk;
    next_ = mem + kAlign;
    end_ = mem + kChunkBytes;
  }

  // Replaces the bias by the nodes made: the chunk goes when they are all freed.
  void Retire() noexcept {
    if (chunk_) Release(chunk_, kInUse - made_);
    chunk_ = nullptr;
    made_ = 0;
  }

  int64_t made_ = 0;
  TChunk* chunk_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

thread_local TPool tlPool;

}  // namespace

void* TExpr::operator new(size_t size) {
  if (kPooled && size <= kLargestPooled) return tlPool.Allocate(size);
  void* block = ::operator new(sizeof(THeader) + size);
  return new (block) THeader{nullptr} + 1;
}

void TExpr::operator delete(void* p) noexcept {
  if (p == nullptr) return;
  THeader* h = static_cast<THeader*>(p) - 1;
  if (h->chunk != nullptr)
    Release(h->chunk);
  else
    ::operator delete(static_cast<void*>(h));
}

}  // namespace tss
