// tssEngineInternal.h - the engine's lookup structures, kept out of the installed headers:
// the function table's name index, the compiler's call cache and its index of data items
// by name. Their layouts are the engine's to change; a host reaches the table through
// TTessera's methods only.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tssEngine.h"
#include "runtime/tssRoutine.h"

namespace tss::detail {

// Names are a few characters: compared in line rather than through a library call.
inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

inline uint32_t NameHash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// The functions by name: open addressing with linear probing over a power-of-two table
// at most half full. The compiler asks for every name it reads, so a lookup is one
// short hash and, usually, one probe.
class TFunctionIndex {
 public:
  TFunction* Find(std::string_view name) const;
  void Insert(TFunction* fn);
  void Erase(TFunction* fn);
  void Clear();

 private:
  struct TSlot {
    uint32_t hash = 0;
    TFunction* fn = nullptr;  // null: empty
  };
  std::vector<TSlot> slots_;
  size_t count_ = 0;
};

// The compiler's index of DataItems by name (open addressing; pos1 is the position plus
// one, 0 an empty slot). Only a hint: an entry counts when the item at its position
// still has the name, and a name not found through it is looked for in the list itself.
// The engine empties it whenever it removes data items.
class TVariableIndex {
 public:
  TDataItem* Find(const std::vector<TDataItem*>& items, const std::string& upperName);
  void Add(uint32_t hash, size_t pos);
  void Clear();

 private:
  struct TVarSlot {
    uint32_t hash = 0;
    uint32_t pos1 = 0;
  };
  std::vector<TVarSlot> slots_;
  size_t indexed_ = 0;
};

// The functions of the statements and operators the compiler makes calls of, keyed by
// the address of its own upper-case name literal; emptied whenever the table changes.
struct TCallCacheEntry {
  const char* name = nullptr;
  TFunction* fn = nullptr;
};

struct TEngineState {
  TFunctionIndex functions;
  TVariableIndex variables;
  std::array<TCallCacheEntry, 64> callCache{};
  std::unique_ptr<TScriptProduct> product;  // of the compile whose tree the engine holds
};

// Compiles the text the engine's Tokenizer reads (Compile's entry): its routines are
// known before it is read.
TFuncExpr* ReadScriptText(TTessera& engine, std::string_view text, TTokenizerMode mode);

}  // namespace tss::detail
