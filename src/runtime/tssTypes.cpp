// tssTypes.cpp - pattern matching with greedy open elements, and the printed pattern.
// TestPositive explains a mismatch; Test only answers, and after an open element that
// does not fit it tries just the single next element.
#include "runtime/tssTypes.h"

#include <algorithm>
#include <cstring>

#include "diagnostics/tssErrors.h"
#include "runtime/tssValues.h"

namespace tss {

// Keeps a growable array of type codes and matches a call's argument types against such an array
// used as a pattern. Both matchers walk arguments and elements side by side: an element that is
// not open is used up by one argument, while an open one stays current and takes further arguments
// until one does not fit. For each match they write the effective type into the caller's array,
// which must have room for argc entries.
TTypes::TTypes() : Items(new int32_t[3]), Count(0), Capacity(3) {}

// The n entries count as present at once but are not initialised, so each must be written before
// it is read.
TTypes::TTypes(int n) : Items(nullptr), Count(n < 0 ? 0 : n), Capacity(n > 0 ? n : 3) {
  Items = new int32_t[size_t(Capacity)];
}

TTypes::TTypes(std::initializer_list<int32_t> types) : TTypes(int(types.size())) {
  int i = 0;
  for (int32_t t : types) Items[i++] = t;
}

TTypes::TTypes(const int32_t* types, int n) : TTypes(n) {
  if (n > 0) std::memcpy(Items, types, sizeof(int32_t) * size_t(n));
}

TTypes::TTypes(const TTypes& src)
    : Items(new int32_t[size_t(src.Count > 0 ? src.Count : 1)]), Count(src.Count), Capacity(src.Count) {
  if (Count > 0) std::memcpy(Items, src.Items, sizeof(int32_t) * size_t(Count));
}

// The copy is made before anything changes, so a failed allocation leaves this list as it was; t
// then frees the old array.
TTypes& TTypes::operator=(const TTypes& src) {
  if (this != &src) {
    TTypes t(src);
    std::swap(Items, t.Items);
    std::swap(Count, t.Count);
    std::swap(Capacity, t.Capacity);
  }
  return *this;
}

TTypes::~TTypes() { delete[] Items; }

void TTypes::AddType(int32_t t) {
  if (Count >= Capacity) Redim(Count + 3);
  Items[Count++] = t;
}

// Never drops elements: a size below Count is raised to Count, and only the capacity changes.
void TTypes::Redim(int n) {
  if (n < Count) n = Count;
  auto* items = new int32_t[size_t(n > 0 ? n : 1)];
  if (Count > 0) std::memcpy(items, Items, sizeof(int32_t) * size_t(Count));
  delete[] Items;
  Items = items;
  Capacity = n;
}

std::string TTypes::AsString() const {
  std::string s = "(";
  for (int i = 0; i < Count; ++i) {
    if (i) s += ", ";
    s += AT2STR(Items[i]);
  }
  s += ")";
  return s;
}

namespace {
// Keeps the argument's basic types but only the modifiers the element names: for an INTEGER
// element (4), a VAR INTEGER argument (36) gives 36 & 31 = 4.
inline int32_t Effective(int32_t elem, int32_t arg) { return arg & ((elem & 224) | 31); }
}  // namespace

void TTypes::TestPositive(std::string_view funcName, const int32_t* args, int argc,
                          int32_t* effective) const {
  int j = 0;
  for (int i = 0; i < argc; ++i) {
    if (j >= Count) RaiseRTE(TMsg::rteTooMuchArguments, {funcName});
    int32_t e = Items[j];
    if (TypeCompare(e & ~atOPEN, args[i])) {
      effective[i] = Effective(e, args[i]);
      if (!(e & atOPEN)) ++j;
      continue;
    }
    if (!(e & atOPEN))
      RaiseRTE(TMsg::rteWrongType, {funcName, AT2STR(e), AT2STR(args[i]), i + 1});
    // Skips open elements until one fits; the first element that is not open must fit.
    for (;;) {
      ++j;
      if (j >= Count)
        RaiseRTE(TMsg::rteWrongType, {funcName, AT2STR(Items[Count - 1]), AT2STR(args[i]), i + 1});
      e = Items[j];
      if (TypeCompare(e & ~atOPEN, args[i])) {
        effective[i] = Effective(e, args[i]);
        if (!(e & atOPEN)) ++j;
        break;
      }
      if (!(e & atOPEN))
        RaiseRTE(TMsg::rteWrongType, {funcName, AT2STR(e), AT2STR(args[i]), i + 1});
    }
  }
  // Elements left over may only be open ones, which accept zero arguments.
  for (; j < Count; ++j)
    if (!(Items[j] & atOPEN)) RaiseRTE(TMsg::rteTooLessArguments, {funcName, argc, Count});
}

// With the pattern (INTEGER OPEN, STRING OPEN, BOOLEAN) and one BOOLEAN argument, this returns
// false at STRING, where TestPositive goes on and accepts.
bool TTypes::Test(const int32_t* args, int argc, int32_t* effective) const {
  int j = 0;
  for (int i = 0; i < argc; ++i) {
    if (j >= Count) return false;
    int32_t e = Items[j];
    if (TypeCompare(e & ~atOPEN, args[i])) {
      effective[i] = Effective(e, args[i]);
      if (!(e & atOPEN)) ++j;
      continue;
    }
    if (!(e & atOPEN)) return false;
    ++j;
    if (j >= Count) return false;
    e = Items[j];
    if (!TypeCompare(e & ~atOPEN, args[i])) return false;
    effective[i] = Effective(e, args[i]);
    if (!(e & atOPEN)) ++j;
  }
  for (; j < Count; ++j)
    if (!(Items[j] & atOPEN)) return false;
  return true;
}

}  // namespace tss
