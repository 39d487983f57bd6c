// tssVariant.cpp - storage (with per-thread reuse of small string blocks), conversion,
// comparison and arithmetic of Variant values. Text forms follow the product's fixed rules:
// True/False, FloatToStr for floats, and locale-independent parsing of decimal integers and '.' floats.
#include "platform/tssVariant.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/tssException.h"
#include "platform/tssSysUtils.h"
#include "runtime/tssOps.h"

namespace tss {
namespace detail {

namespace {

// Scripts make and drop short strings by the million (every concatenation, IntToStr and
// copy is one), and malloc with free costs more than the rest of such an operation. Each
// thread keeps a short stack of freed blocks of two sizes and hands them out again; a
// block may be freed by another thread than the one that made it, as malloc's are. Under
// AddressSanitizer every block goes back to malloc, so that a use after free is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheBlocks = false;
#else
constexpr bool kCacheBlocks = true;
#endif
constexpr size_t kHeaderBytes = offsetof(StrRep, data);
constexpr size_t kClassBytes[2] = {32, 64};
constexpr uint32_t kCacheDepth = 64;

enum : uint8_t { kCacheUnopened, kCacheOpen, kCacheClosed };

struct TBlockCache {
  void* blocks[2][kCacheDepth];
  uint32_t count[2];
  uint8_t state;  // open once the drain at thread exit is registered; closed once drained
  // The thread's storage account (TStorageBudget): bytes of string and array blocks it
  // made less those it freed (negative when it frees others' blocks), and how far below
  // the largest count the bound of the innermost budget lies (zero: no bound), so that
  // the zero-filled start of a thread means unbounded.
  int64_t held;
  int64_t slack;
  uint64_t budget;  // the innermost budget's bytes, for its message
};
// Trivial, so it needs no guard and stays usable while other thread-local objects that
// hold strings are destroyed at thread exit.
thread_local TBlockCache tCache;

struct TBlockCacheDrain {
  TBlockCacheDrain() { tCache.state = kCacheOpen; }
  ~TBlockCacheDrain() {
    tCache.state = kCacheClosed;
    for (int c = 0; c < 2; ++c) {
      while (tCache.count[c] != 0) std::free(tCache.blocks[c][--tCache.count[c]]);
    }
  }
};

void OpenBlockCache() { thread_local TBlockCacheDrain drain; }

[[noreturn, gnu::noinline]] void OverBudget(TBlockCache& tc, size_t bytes) {
  tc.held -= int64_t(bytes);
  throw EMemoryLimit(tc.budget);
}

// Charges a block about to be made to the thread's account; raises past its bound.
TSS_HOT_INLINE void Charge(TBlockCache& tc, size_t bytes) {
  tc.held += int64_t(bytes);
  if (tc.held > INT64_MAX - tc.slack) [[unlikely]]
    OverBudget(tc, bytes);
}

inline void Credit(size_t bytes) noexcept { tCache.held -= int64_t(bytes); }

int BlockClass(size_t bytes) { return bytes <= kClassBytes[0] ? 0 : bytes <= kClassBytes[1] ? 1 : -1; }

// Most strings are a few bytes long, where a call to memcpy costs more than the copy:
// up to 16 bytes move as two overlapping words.
inline void CopyBytes(char* d, const char* s, size_t n) {
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n != 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

StrRep* FillAny(void* mem, std::string_view s, size_t capacity) {
  StrRep* r = static_cast<StrRep*>(mem);
  new (&r->refs) std::atomic<int32_t>(1);
  r->len = uint32_t(s.size());
  r->cap = uint32_t(capacity);
  CopyBytes(r->data, s.data(), s.size());
  r->data[s.size()] = 0;
  return r;
}

[[gnu::noinline]] StrRep* FillLong(void* mem, std::string_view s, size_t capacity) { return FillAny(mem, s, capacity); }

// Short texts are filled in without any call, so that the fast paths need no stack frame.
TSS_HOT_INLINE StrRep* Fill(void* mem, std::string_view s, size_t capacity) {
  if (s.size() > 16) return FillLong(mem, s, capacity);
  return FillAny(mem, s, capacity);
}

[[gnu::noinline]] StrRep* MakeSlow(std::string_view s, size_t capacity) {
  if (capacity > 0x7FFFFFF0u) throw EOutOfMemory();
  size_t bytes = kHeaderBytes + capacity + 1;
  const int c = kCacheBlocks ? BlockClass(bytes) : -1;
  if (c >= 0) {
    // A block of the class holds this many bytes whatever was asked: the rest is room.
    bytes = kClassBytes[c];
    capacity = bytes - kHeaderBytes - 1;
  }
  Charge(tCache, bytes);
  void* mem = std::malloc(bytes);
  if (!mem) {
    Credit(bytes);
    throw EOutOfMemory();
  }
  return Fill(mem, s, capacity);
}

// The first block a thread frees opens its cache; after the drain at thread exit, and for
// large blocks or a full cache, blocks go back to malloc.
[[gnu::noinline]] void FreeSlow(StrRep* r, int c) noexcept {
  TBlockCache& tc = tCache;
  if (c >= 0 && tc.state == kCacheUnopened) {
    try {
      OpenBlockCache();
      tc.blocks[c][tc.count[c]++] = r;
      return;
    } catch (...) {
    }
  }
  std::free(r);
}

TSS_HOT_INLINE void FreeBlock(StrRep* r) noexcept {
  r->refs.~atomic();
  const size_t bytes = kHeaderBytes + size_t(r->cap) + 1;
  TBlockCache& tc = tCache;
  tc.held -= int64_t(bytes);
  const int c = kCacheBlocks ? BlockClass(bytes) : -1;
  if (c >= 0) {
    const uint32_t k = tc.count[c];
    if (k < kCacheDepth && tc.state == kCacheOpen) [[likely]] {
      tc.blocks[c][k] = r;
      tc.count[c] = k + 1;
      return;
    }
  }
  FreeSlow(r, c);
}

}  // namespace

StrRep* StrRep::Make(std::string_view s, size_t capacity) {
  if (capacity < s.size()) capacity = s.size();
  if (kCacheBlocks && capacity < kClassBytes[1] - kHeaderBytes) {
    const int c = capacity < kClassBytes[0] - kHeaderBytes ? 0 : 1;
    TBlockCache& tc = tCache;
    const uint32_t k = tc.count[c];
    if (k != 0) [[likely]] {
      Charge(tc, kClassBytes[c]);
      tc.count[c] = k - 1;
      return Fill(tc.blocks[c][k - 1], s, kClassBytes[c] - kHeaderBytes - 1);
    }
  }
  return MakeSlow(s, capacity);
}

void StrRep::Release(StrRep* r) noexcept {
  // The sole owner needs no atomic decrement: nobody else can take a reference meanwhile.
  if (r->refs.load(std::memory_order_acquire) == 1 || r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    FreeBlock(r);
}

ArrRep::ArrRep() = default;
// The copy's storage is charged before it is made, so that a bound stops it first.
ArrRep::ArrRep(const ArrRep& o)
    : refs(1), elemVt(o.elemVt), charged((Charge(tCache, o.charged), o.charged)), highs(o.highs),
      count(o.count), ints(o.ints), dbls(o.dbls), bools(o.bools), strs(o.strs) {}
ArrRep::~ArrRep() { Credit(charged); }

namespace {

size_t ElementBytes(uint16_t elemVt) {
  switch (elemVt) {
    case varInteger: return sizeof(int32_t);
    case varDouble: return sizeof(double);
    case varBoolean: return sizeof(uint8_t);
    default: return sizeof(Variant);
  }
}

// What an array's blocks take now.
size_t ArrayBytes(const ArrRep& a) {
  return sizeof(ArrRep) + a.highs.capacity() * sizeof(int32_t) + a.ints.capacity() * sizeof(int32_t) +
         a.dbls.capacity() * sizeof(double) + a.bools.capacity() + a.strs.capacity() * sizeof(Variant);
}

// Charges the elements an array is about to hold in all, before they are made.
void ChargeArray(ArrRep& a, size_t elements) {
  const size_t planned = sizeof(ArrRep) + a.highs.size() * sizeof(int32_t) + elements * ElementBytes(a.elemVt);
  if (planned > a.charged) Charge(tCache, planned - a.charged);
  else Credit(a.charged - planned);
  a.charged = planned;
}

// Settles the charge on what the array's blocks actually took (room included).
void SettleArray(ArrRep& a) noexcept {
  const size_t actual = ArrayBytes(a);
  tCache.held += int64_t(actual) - int64_t(a.charged);
  a.charged = actual;
}

}  // namespace

}  // namespace detail

TStorageBudget::TStorageBudget(size_t bytes) {
  detail::TBlockCache& tc = detail::tCache;
  savedSlack_ = tc.slack;
  savedBudget_ = tc.budget;
  if (bytes >= size_t(INT64_MAX) / 2) return;
  const int64_t ceiling = tc.held + int64_t(bytes);
  const int64_t slack = INT64_MAX - ceiling;
  if (slack > tc.slack) {
    tc.slack = slack;
    tc.budget = bytes;
  }
}

TStorageBudget::~TStorageBudget() {
  detail::TBlockCache& tc = detail::tCache;
  tc.slack = savedSlack_;
  tc.budget = savedBudget_;
}

EMemoryLimit::EMemoryLimit(uint64_t limit) {
  Message = "Memory limit exceeded (limit " + std::to_string(limit) + " bytes)";
}
EMemoryLimit::~EMemoryLimit() = default;

namespace {

[[noreturn]] void CastError() { throw EVariantError("Invalid variant type cast"); }
[[noreturn]] void OverflowError() { throw EVariantError("Variant overflow"); }

// Rounds halves to the even neighbour and checks the 32-bit range.
int32_t RoundToInt32(double d) {
  if (!std::isfinite(d)) OverflowError();
  double r = std::nearbyint(d);  // default rounding mode: to nearest, ties to even
  if (r < -2147483648.0 || r > 2147483647.0) OverflowError();
  return int32_t(r);
}

bool IsStr(uint16_t vt) { return vt == varString || vt == varOleStr; }

int32_t StrToIntValue(std::string_view s) {
  int32_t i;
  if (TryStrToInt(s, i)) return i;
  double d;
  if (TryStrToFloat(s, d)) return RoundToInt32(d);
  RaiseConvertError("\"" + std::string(s) + "\" is an invalid integer");
}

double StrToFloatValue(std::string_view s) {
  double d;
  if (TryStrToFloat(s, d)) return d;
  RaiseConvertError("\"" + std::string(s) + "\" is an invalid float");
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Variant::Variant(std::string_view s, uint16_t kind) : vt_(kind) {
  u_.i64 = 0;
  u_.s = s.empty() ? nullptr : detail::StrRep::Make(s, s.size());
}

Variant Variant::Concat(std::string_view a, std::string_view b, uint16_t kind) {
  return Concat(a, b, kind, 0);
}

bool Variant::AppendInPlace(std::string_view b) {
  if (!IsString() || !u_.s) return false;
  detail::StrRep* r = u_.s;
  const size_t n = size_t(r->len) + b.size();
  if (n > r->cap || r->refs.load(std::memory_order_acquire) != 1) return false;
  // b cannot overlap the bytes written: it lies within the first len bytes or elsewhere.
  detail::CopyBytes(r->data + r->len, b.data(), b.size());
  r->len = uint32_t(n);
  r->data[n] = 0;
  return true;
}

Variant Variant::Concat(std::string_view a, std::string_view b, uint16_t kind, size_t capacity) {
  Variant v;
  v.vt_ = kind;
  const size_t n = a.size() + b.size();
  if (n == 0) return v;
  detail::StrRep* r = detail::StrRep::Make(a, capacity > n ? capacity : n);
  detail::CopyBytes(r->data + a.size(), b.data(), b.size());
  r->len = uint32_t(n);
  r->data[n] = 0;
  v.u_.s = r;
  return v;
}

Variant Variant::Currency(double amount) {
  Variant v;
  v.vt_ = varCurrency;
  double scaled = std::nearbyint(amount * 10000.0);
  if (!(scaled > -9.2e18 && scaled < 9.2e18)) OverflowError();
  v.u_.i64 = int64_t(scaled);
  return v;
}

void Variant::ReleaseSlow() noexcept {
  if (vt_ & varArray) {
    if (u_.a->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete u_.a;
  } else if (u_.s) {
    detail::StrRep::Release(u_.s);
  }
}

int32_t Variant::ToIntegerSlow() const {
  switch (vt_) {
    case varEmpty: return 0;
    case varSmallint: return u_.si;
    case varByte: return u_.by;
    case varInteger: return u_.i;
    case varBoolean: return u_.b ? -1 : 0;
    case varSingle: return RoundToInt32(u_.f);
    case varDouble:
    case varDate: return RoundToInt32(u_.d);
    case varCurrency: return RoundToInt32(double(u_.i64) / 10000.0);
    case varString:
    case varOleStr: return StrToIntValue(RawStr());
    default: CastError();
  }
}

double Variant::ToFloatSlow() const {
  switch (vt_) {
    case varEmpty: return 0.0;
    case varSmallint: return u_.si;
    case varByte: return u_.by;
    case varInteger: return u_.i;
    case varBoolean: return u_.b ? -1.0 : 0.0;
    case varSingle: return u_.f;
    case varDouble:
    case varDate: return u_.d;
    case varCurrency: return double(u_.i64) / 10000.0;
    case varString:
    case varOleStr: return StrToFloatValue(RawStr());
    default: CastError();
  }
}

bool Variant::ToBooleanSlow() const {
  switch (vt_) {
    case varEmpty: return false;
    case varSmallint: return u_.si != 0;
    case varByte: return u_.by != 0;
    case varInteger: return u_.i != 0;
    case varBoolean: return u_.b;
    case varSingle: return u_.f != 0.0f;
    case varDouble:
    case varDate: return u_.d != 0.0;
    case varCurrency: return u_.i64 != 0;
    case varString:
    case varOleStr: {
      std::string_view s = RawStr();
      if (EqualsNoCase(s, "true")) return true;
      if (EqualsNoCase(s, "false")) return false;
      double d;
      if (TryStrToFloat(s, d)) return d != 0.0;
      RaiseConvertError("\"" + std::string(s) + "\" is not a valid boolean.");
    }
    default: CastError();
  }
}

void Variant::AppendOther(std::string& out) const {
  switch (vt_) {
    case varEmpty: return;
    case varString:
    case varOleStr: out.append(RawStr()); return;
    case varInteger: {
      char buf[16];
      const auto r = std::to_chars(buf, buf + sizeof buf, u_.i);
      out.append(buf, size_t(r.ptr - buf));
      return;
    }
    case varSmallint: out += std::to_string(u_.si); return;
    case varByte: out += std::to_string(u_.by); return;
    case varBoolean: out.append(u_.b ? "True" : "False"); return;
    case varSingle: out += FloatToStr(double(u_.f)); return;
    case varDouble:
    case varDate: out += FloatToStr(u_.d); return;
    case varCurrency: out += FloatToStr(double(u_.i64) / 10000.0); return;
    default: CastError();
  }
}

std::string Variant::AsString() const {
  if (IsStr(vt_)) return std::string(RawStr());
  std::string s;
  AppendTo(s);
  return s;
}

Variant Variant::ChangeType(uint16_t kind) const {
  if (kind == vt_) return *this;
  switch (kind) {
    case varEmpty: return Variant();
    case varNull: return Null();
    case varSmallint: {
      int32_t i = AsInteger();
      if (i < -32768 || i > 32767) OverflowError();
      return Smallint(int16_t(i));
    }
    case varByte: {
      int32_t i = AsInteger();
      if (i < 0 || i > 255) OverflowError();
      return Byte(uint8_t(i));
    }
    case varInteger: return Variant(AsInteger());
    case varSingle: return Single(float(AsFloat()));
    case varDouble: return Variant(AsFloat());
    case varDate: return Date(AsFloat());
    case varCurrency: return Currency(AsFloat());
    case varBoolean: return Variant(AsBoolean());
    case varString:
    case varOleStr: {
      if (IsStr(vt_)) {
        Variant v(*this);
        v.vt_ = kind;
        return v;
      }
      return Variant(std::string_view(AsString()), kind);
    }
    default: CastError();
  }
}

Variant Variant::CreateArray(std::span<const int32_t> highBounds, uint16_t elemVt) {
  if (highBounds.empty()) CastError();
  size_t count = 1;
  for (int32_t h : highBounds) {
    if (h < -1) CastError();
    size_t n = size_t(int64_t(h) + 1);
    if (n != 0 && count > kMaxArrayElements / n) throw EOutOfMemory();
    count *= n;
  }
  if (count > kMaxArrayElements) throw EOutOfMemory();
  auto* rep = new detail::ArrRep();
  rep->elemVt = elemVt;
  try {
    rep->highs.assign(highBounds.begin(), highBounds.end());
    rep->count = count;
    detail::ChargeArray(*rep, count);
  } catch (...) {
    delete rep;
    throw;
  }
  try {
    switch (elemVt) {
      case varInteger: rep->ints.assign(count, 0); break;
      case varDouble: rep->dbls.assign(count, 0.0); break;
      case varBoolean: rep->bools.assign(count, 0); break;
      case varOleStr: rep->strs.assign(count, Variant(std::string_view(), varOleStr)); break;
      default: delete rep; CastError();
    }
  } catch (const std::bad_alloc&) {
    delete rep;
    throw EOutOfMemory();
  }
  detail::SettleArray(*rep);
  Variant v;
  v.vt_ = uint16_t(varArray | elemVt);
  v.u_.a = rep;
  return v;
}


int32_t Variant::HighBound(int dim) const {
  if (!IsArray() || dim < 1 || size_t(dim) > u_.a->highs.size()) CastError();
  return u_.a->highs[size_t(dim - 1)];
}


Variant Variant::GetElement(size_t k) const {
  const detail::ArrRep* a = u_.a;
  switch (a->elemVt) {
    case varInteger: return Variant(a->ints[k]);
    case varDouble: return Variant(a->dbls[k]);
    case varBoolean: return Variant(a->bools[k] != 0);
    case varOleStr: return a->strs[k];
    default: return Variant();
  }
}

void Variant::UnshareArray() {
  auto* copy = new detail::ArrRep(*u_.a);
  if (u_.a->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete u_.a;
  u_.a = copy;
}

void Variant::SetElement(size_t k, const Variant& v) {
  detail::ArrRep* a = MutableArrayRep();
  switch (a->elemVt) {
    case varInteger: a->ints[k] = v.AsInteger(); break;
    case varDouble: a->dbls[k] = v.AsFloat(); break;
    case varBoolean: a->bools[k] = v.AsBoolean() ? 1 : 0; break;
    case varOleStr: a->strs[k] = v.IsString() ? v.ChangeType(varOleStr) : Variant(std::string_view(v.AsString()), varOleStr); break;
    default: break;
  }
}

void Variant::RedimLast(int32_t high) {
  if (!IsArray()) CastError();
  if (high < -1) CastError();
  detail::ArrRep* a = MutableArrayRep();
  size_t inner = 1;
  for (size_t d = 0; d + 1 < a->highs.size(); ++d) inner *= size_t(int64_t(a->highs[d]) + 1);
  size_t n = size_t(int64_t(high) + 1);
  if (n != 0 && inner > kMaxArrayElements / n) throw EOutOfMemory();
  size_t count = inner * n;
  detail::ChargeArray(*a, count > a->count ? count : a->count);
  // The last dimension varies slowest, so resizing it keeps the flat prefix intact.
  try {
    switch (a->elemVt) {
      case varInteger: a->ints.resize(count, 0); break;
      case varDouble: a->dbls.resize(count, 0.0); break;
      case varBoolean: a->bools.resize(count, 0); break;
      case varOleStr: a->strs.resize(count, Variant(std::string_view(), varOleStr)); break;
      default: break;
    }
  } catch (const std::bad_alloc&) {
    detail::SettleArray(*a);
    throw EOutOfMemory();
  }
  a->highs.back() = high;
  a->count = count;
  detail::SettleArray(*a);
}

namespace {

bool IsNumericKind(uint16_t vt) {
  switch (vt) {
    case varSmallint: case varInteger: case varSingle: case varDouble: case varCurrency:
    case varDate: case varByte: case varEmpty:
      return true;
    default:
      return false;
  }
}

bool IsIntKind(uint16_t vt) {
  return vt == varInteger || vt == varSmallint || vt == varByte || vt == varEmpty;
}

}  // namespace

int VarCompare(const Variant& a, const Variant& b) {
  uint16_t ka = a.VType(), kb = b.VType();
  if (IsStr(ka) && IsStr(kb)) {
    int c = a.RawStr().compare(b.RawStr());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (ka == varBoolean && kb == varBoolean) return int(a.RawBool()) - int(b.RawBool());
  if (IsIntKind(ka) && IsIntKind(kb)) return ops::Order(a.AsInteger(), b.AsInteger());
  if ((IsNumericKind(ka) || ka == varBoolean) && (IsNumericKind(kb) || kb == varBoolean))
    return ops::Order(a.AsFloat(), b.AsFloat());
  // A string against a number compares numerically, as the platform's variants do.
  if (IsStr(ka) || IsStr(kb)) return ops::Order(a.AsFloat(), b.AsFloat());
  throw EVariantError("Invalid variant operation");
}

// Float results stay unchecked here, as the platform's variant arithmetic leaves them;
// the operators check theirs.
Variant VarAdd(const Variant& a, const Variant& b) {
  if (a.IsInteger() && b.IsInteger()) return Variant(ops::AddInt(a.RawInt(), b.RawInt()));
  if (a.IsString() && b.IsString()) return Variant::Concat(a.RawStr(), b.RawStr(), a.VType());
  if (IsIntKind(a.VType()) && IsIntKind(b.VType())) return Variant(ops::AddInt(a.AsInteger(), b.AsInteger()));
  return Variant(a.AsFloat() + b.AsFloat());
}

Variant VarSub(const Variant& a, const Variant& b) {
  if (IsIntKind(a.VType()) && IsIntKind(b.VType())) return Variant(ops::SubInt(a.AsInteger(), b.AsInteger()));
  return Variant(a.AsFloat() - b.AsFloat());
}

Variant VarMul(const Variant& a, const Variant& b) {
  if (IsIntKind(a.VType()) && IsIntKind(b.VType())) return Variant(ops::MulInt(a.AsInteger(), b.AsInteger()));
  return Variant(a.AsFloat() * b.AsFloat());
}

Variant VarNeg(const Variant& a) {
  if (IsIntKind(a.VType())) return Variant(ops::NegInt(a.AsInteger()));
  return Variant(-a.AsFloat());
}

std::string VarKindName(uint16_t vt) {
  switch (vt & varTypeMask) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varBoolean: return "Boolean";
    case varByte: return "Byte";
    case varString: return "String";
    default: return "Unknown";
  }
}

}  // namespace tss
