// tssNodePool.cpp - the memory of tree nodes: bump allocation from per-thread chunks.
//
// Chunks are aligned to their size and start with their live count, so a node needs no
// header: its chunk is its address rounded down. A chunk counts its live nodes and
// returns to the heap when the count drops to zero; a node may therefore be freed on any
// thread, and a chunk lives exactly as long as its last node. While its thread still
// carves from it the count holds a large bias instead of the nodes made so far, so that
// making a node touches no shared counter: the thread settles the count once, when it
// moves on to a new chunk. A node too large for a chunk gets an aligned block of its
// own, counted like a chunk with one node. Sanitizer builds take every node from the
// heap, so that their checks still see each node's lifetime.
#include <atomic>
#include <cstddef>
#include <cstdint>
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
// Below half the heap's default threshold for mapping memory, so that an aligned chunk
// (its size plus the alignment slack) still comes from, and returns to, the heap.
constexpr size_t kChunkBytes = size_t(32) << 10;
constexpr size_t kLargestPooled = 2048;

// More than a chunk can ever hold, so that frees of its nodes cannot bring the count of a
// chunk still in use to zero.
constexpr int64_t kInUse = int64_t(1) << 40;

struct alignas(kAlign) TChunk {
  std::atomic<int64_t> live{kInUse};
};
static_assert(sizeof(TChunk) == kAlign);

TChunk* NewChunk(size_t bytes, int64_t live) {
  return new (::operator new(bytes, std::align_val_t(kChunkBytes))) TChunk{live};
}

[[maybe_unused]] TChunk* ChunkOf(void* node) {
  return reinterpret_cast<TChunk*>(reinterpret_cast<uintptr_t>(node) & ~uintptr_t(kChunkBytes - 1));
}

void Release(TChunk* c, int64_t count = 1) noexcept {
  if (c->live.fetch_sub(count, std::memory_order_acq_rel) == count) {
    c->~TChunk();
    ::operator delete(static_cast<void*>(c), std::align_val_t(kChunkBytes));
  }
}

// A thread's carving state. It is trivially destructible, so reaching it costs no
// initialisation check; the object that retires its chunk at thread exit is reached only
// when a chunk is taken.
struct TPool {
  int64_t made = 0;
  TChunk* chunk = nullptr;
  char* next = nullptr;
  char* end = nullptr;
};

thread_local TPool tlPool;

// Replaces the bias by the nodes made: the chunk goes when they are all freed.
void Retire(TPool& pool) noexcept {
  if (pool.chunk) Release(pool.chunk, kInUse - pool.made);
  pool = TPool{};
}

struct TPoolRetirer {
  bool armed = false;
  ~TPoolRetirer() { Retire(tlPool); }
};

thread_local TPoolRetirer tlRetirer;

[[gnu::noinline]] void* AllocateSlow(size_t size) {
  if (size > kLargestPooled) {
    if (size > SIZE_MAX - sizeof(TChunk) - kChunkBytes) throw std::bad_alloc();
    const size_t bytes = (sizeof(TChunk) + size + kChunkBytes - 1) & ~(kChunkBytes - 1);
    return NewChunk(bytes, 1) + 1;
  }
  TChunk* c = NewChunk(kChunkBytes, kInUse);
  tlRetirer.armed = true;
  TPool& pool = tlPool;
  Retire(pool);
  pool.chunk = c;
  pool.next = reinterpret_cast<char*>(c) + sizeof(TChunk);
  pool.end = reinterpret_cast<char*>(c) + kChunkBytes;
  const size_t need = (size + kAlign - 1) & ~(kAlign - 1);
  char* p = pool.next;
  pool.next += need;
  ++pool.made;
  return p;
}

}  // namespace

void* TExpr::operator new(size_t size) {
  if constexpr (!kPooled) return ::operator new(size);
  TPool& pool = tlPool;
  const size_t need = (size + kAlign - 1) & ~(kAlign - 1);
  if (size > kLargestPooled || size_t(pool.end - pool.next) < need) [[unlikely]]
    return AllocateSlow(size);
  char* p = pool.next;
  pool.next += need;
  ++pool.made;
  return p;
}

void TExpr::operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if constexpr (!kPooled)
    ::operator delete(p);
  else
    Release(ChunkOf(p));
}

}  // namespace tss
