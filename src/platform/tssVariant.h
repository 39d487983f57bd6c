// tssVariant.h - the tagged value that hosts, the engine and scripts exchange.
// Kind codes are those of OLE Automation VARIANTs plus 256 (8-bit string) and the array
// flag 8192. Scalars live inline; strings and arrays are shared and copied on write.
#pragma once
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../platform/tssException.h"
#include "../platform/tssExport.h"

namespace tss {

enum TVarKind : uint16_t {
  varEmpty = 0,
  varNull = 1,
  varSmallint = 2,
  varInteger = 3,
  varSingle = 4,
  varDouble = 5,
  varCurrency = 6,
  varDate = 7,
  varOleStr = 8,
  varDispatch = 9,
  varError = 10,
  varBoolean = 11,
  varVariant = 12,
  varUnknown = 13,
  varByte = 17,
  varString = 256,
  varTypeMask = 0x0FFF,
  varArray = 0x2000,
};

class Variant;

namespace detail {
class TRoutineFunc;

// One allocation per string: header and bytes. Both string kinds hold UTF-8 bytes.
struct StrRep {
  std::atomic<int32_t> refs;
  uint32_t len;
  uint32_t cap;
  char data[1];
  static StrRep* Make(std::string_view s, size_t capacity);
  static void Release(StrRep* r) noexcept;
};

// Arrays keep their elements unboxed, one vector per element kind; the first index
// varies fastest in the flat layout.
struct TSS_API ArrRep {
  std::atomic<int32_t> refs{1};
  uint16_t elemVt = varEmpty;
  // The bytes charged to the storage budget of the thread that made or last resized it
  // (TStorageBudget), credited back when it is freed.
  size_t charged = 0;
  std::vector<int32_t> highs;
  size_t count = 0;
  std::vector<int32_t> ints;
  std::vector<double> dbls;
  std::vector<uint8_t> bools;
  std::vector<Variant> strs;
  ArrRep();
  ArrRep(const ArrRep& o);
  ~ArrRep();
};

// Character types are text, not numbers: a Variant is not built from one (write a
// one-character string instead), so that a char never turns silently into its code.
template <class T>
concept CharType = std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
                   std::same_as<T, char16_t> || std::same_as<T, char32_t>;
// The host's other integer types (size_t, int64_t, long, unsigned, short, ...): a script
// integer is 32 bits, so a value is taken when it fits and is a range error otherwise.
template <class T>
concept HostInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, int32_t> && !CharType<T>;
template <HostInteger T>
constexpr int32_t FitInt32(T v) {
  if (!std::in_range<int32_t>(v)) [[unlikely]]
    RaiseRangeError();
  return int32_t(v);
}

}  // namespace detail

// Largest number of elements an array may hold; guards against absurd dimensions.
inline constexpr size_t kMaxArrayElements = size_t(1) << 28;

// Bounds the storage of strings and arrays made on the calling thread while it lives:
// past bytes more than the thread held at its start, making one raises EMemoryLimit.
// Every string and array block is charged to the thread that makes it and credited to
// the one that frees it, a counter in the thread's own data beside its block cache, so
// the bound costs an addition and a compare per block made. Scopes nest; an inner one
// never loosens an outer one's bound. SIZE_MAX bounds nothing.
class TSS_API TStorageBudget {
 public:
  explicit TStorageBudget(size_t bytes);
  ~TStorageBudget();
  TStorageBudget(const TStorageBudget&) = delete;
  TStorageBudget& operator=(const TStorageBudget&) = delete;

 private:
  int64_t savedLeft_;
  int64_t startLeft_;
  uint64_t savedBudget_;
  bool savedBounded_;
};

// A string or array past the bytes a TStorageBudget allows.
class TSS_API EMemoryLimit : public EOutOfMemory {
 public:
  explicit EMemoryLimit(uint64_t limit);
  ~EMemoryLimit() override;
};

class TSS_API Variant {
 public:
  Variant() noexcept : vt_(varEmpty) { u_.i64 = 0; }
  // One 8-byte store of the payload (low half the value, high half zero): a value written
  // in two stores and then copied whole cannot be forwarded to the copy's load, and costs
  // a stall on every call that passes it on.
  Variant(int32_t v) noexcept : vt_(varInteger) { u_.i64 = Payload(v); }
  Variant(double v) noexcept : vt_(varDouble) { u_.d = v; }
  Variant(bool v) noexcept : vt_(varBoolean) { u_.i64 = v ? 1 : 0; }
  Variant(std::string_view s, uint16_t kind = varString);
  template <detail::HostInteger T>
  Variant(T v) : Variant(detail::FitInt32(v)) {}
  template <detail::CharType T>
  Variant(T) = delete;
  // A null C string is the empty string, as the platform's string conversion has it.
  Variant(const char* s) : Variant(s ? std::string_view(s) : std::string_view()) {}
  Variant(const std::string& s) : Variant(std::string_view(s)) {}
  TSS_HOT_INLINE Variant(const Variant& o) noexcept : vt_(o.vt_), u_(o.u_) { AddRef(); }
  TSS_HOT_INLINE Variant(Variant&& o) noexcept : vt_(o.vt_), u_(o.u_) { o.vt_ = varEmpty; o.u_.i64 = 0; }
  TSS_HOT_INLINE ~Variant() { if (HoldsRef()) ReleaseSlow(); }
  TSS_HOT_INLINE Variant& operator=(const Variant& o) noexcept {
    if (this != &o) {
      o.AddRef();
      if (HoldsRef()) ReleaseSlow();
      vt_ = o.vt_;
      u_ = o.u_;
    }
    return *this;
  }
  TSS_HOT_INLINE Variant& operator=(Variant&& o) noexcept {
    if (this != &o) {
      if (HoldsRef()) ReleaseSlow();
      vt_ = o.vt_;
      u_ = o.u_;
      o.vt_ = varEmpty;
      o.u_.i64 = 0;
    }
    return *this;
  }
  TSS_HOT_INLINE Variant& operator=(int32_t v) noexcept {
    if (HoldsRef()) ReleaseSlow();
    vt_ = varInteger;
    u_.i64 = Payload(v);
    return *this;
  }
  TSS_HOT_INLINE Variant& operator=(double v) noexcept {
    if (HoldsRef()) ReleaseSlow();
    vt_ = varDouble;
    u_.d = v;
    return *this;
  }
  TSS_HOT_INLINE Variant& operator=(bool v) noexcept {
    if (HoldsRef()) ReleaseSlow();
    vt_ = varBoolean;
    u_.i64 = v ? 1 : 0;
    return *this;
  }
  template <detail::HostInteger T>
  Variant& operator=(T v) { return *this = detail::FitInt32(v); }
  template <detail::CharType T>
  Variant& operator=(T) = delete;
  // Texts assign as strings, never through the pointer-to-bool conversion.
  Variant& operator=(const char* s) { return *this = Variant(s); }
  Variant& operator=(std::string_view s) { return *this = Variant(s); }
  Variant& operator=(const std::string& s) { return *this = Variant(s); }
  template <typename T>
  Variant& operator=(T*) = delete;
  void Swap(Variant& o) noexcept { std::swap(vt_, o.vt_); std::swap(u_, o.u_); }

  static Variant Null() { Variant v; v.vt_ = varNull; return v; }
  static Variant Smallint(int16_t x) { Variant v; v.vt_ = varSmallint; v.u_.si = x; return v; }
  static Variant Byte(uint8_t x) { Variant v; v.vt_ = varByte; v.u_.by = x; return v; }
  static Variant Single(float x) { Variant v; v.vt_ = varSingle; v.u_.f = x; return v; }
  static Variant Currency(double amount);  // stored as a scaled 64-bit count of 1/10000
  static Variant Date(double x) { Variant v; v.vt_ = varDate; v.u_.d = x; return v; }
  static Variant Error(int32_t code) { Variant v; v.vt_ = varError; v.u_.i = code; return v; }
  static Variant OleStr(std::string_view s) { return Variant(s, varOleStr); }
  // a followed by b, made in one allocation and one copy of each part.
  static Variant Concat(std::string_view a, std::string_view b, uint16_t kind = varString);
  // The same with room for capacity bytes in all, for a string that is about to grow.
  static Variant Concat(std::string_view a, std::string_view b, uint16_t kind, size_t capacity);
  // Appends b to this string where its storage is this value's alone and has the room
  // (b may be a view of this very string); false, with nothing changed, otherwise.
  bool AppendInPlace(std::string_view b);
  // An opaque kind code without payload (automation and COM objects have none here).
  static Variant OfKind(uint16_t kind) { Variant v; v.vt_ = kind; return v; }
  // Element kind varBoolean, varInteger, varDouble or varOleStr; all bounds 0..high.
  static Variant CreateArray(std::span<const int32_t> highBounds, uint16_t elemVt);

  uint16_t VType() const { return vt_; }
  bool IsEmpty() const { return vt_ == varEmpty; }
  bool IsArray() const { return (vt_ & varArray) != 0; }
  bool IsString() const { return vt_ == varString || vt_ == varOleStr; }
  bool IsInteger() const { return vt_ == varInteger; }
  bool IsDouble() const { return vt_ == varDouble; }
  bool IsBoolean() const { return vt_ == varBoolean; }
  TSS_HOT_INLINE void Clear() noexcept {
    if (HoldsRef()) ReleaseSlow();
    vt_ = varEmpty;
    u_.i64 = 0;
  }

  // Unchecked payload reads for callers that tested the kind.
  int32_t RawInt() const { return u_.i; }
  double RawDouble() const { return u_.d; }
  bool RawBool() const { return u_.b; }
  // Empty for a value that holds no string: a number can reach a string parameter
  // through a call whose result type allows both, and must not be read as a pointer.
  std::string_view RawStr() const {
    return IsString() && u_.s ? std::string_view(u_.s->data, u_.s->len) : std::string_view();
  }
  int64_t RawCurrency() const { return u_.i64; }

  // Conversions; each raises EConvertError or EVariantError when it cannot convert.
  int32_t AsInteger() const { return vt_ == varInteger ? u_.i : ToIntegerSlow(); }
  double AsFloat() const { return vt_ == varDouble ? u_.d : ToFloatSlow(); }
  bool AsBoolean() const { return vt_ == varBoolean ? u_.b : ToBooleanSlow(); }
  std::string AsString() const;
  // Appends the text form to out (no temporary for strings). Pages append strings by the
  // million, so that case is decided here and the others out of line.
  TSS_HOT_INLINE void AppendTo(std::string& out) const {
    if (vt_ == varString || vt_ == varOleStr) {
      if (u_.s) out.append(u_.s->data, u_.s->len);
    } else {
      AppendOther(out);
    }
  }
  Variant ChangeType(uint16_t kind) const;

  // Arrays. Dimensions count from 1, as the platform's array routines do.
  int DimCount() const { return IsArray() ? int(u_.a->highs.size()) : 0; }
  int32_t HighBound(int dim) const;
  size_t ElementCount() const { return IsArray() ? u_.a->count : 0; }
  uint16_t ElementKind() const { return uint16_t(vt_ & varTypeMask); }
  Variant GetElement(size_t k) const;
  // Stores v converted to the element kind; makes the storage unique first.
  void SetElement(size_t k, const Variant& v);
  // New high bound of the last dimension; kept elements keep their values.
  void RedimLast(int32_t high);
  const detail::ArrRep* ArrayRep() const { return u_.a; }
  // Unique storage, for in-place element writes.
  detail::ArrRep* MutableArrayRep() {
    if (u_.a->refs.load(std::memory_order_acquire) != 1) [[unlikely]]
      UnshareArray();
    return u_.a;
  }


 private:
  // Only strings and arrays share heap storage; every other kind is plain bits. The
  // kinds below 8 (empty, integers, floats, dates) cost a single compare; the others,
  // booleans among them, are told apart without further branches.
  TSS_HOT_INLINE bool HoldsRef() const noexcept {
    return vt_ >= varOleStr && (((vt_ & varArray) != 0) | (vt_ == varString) | (vt_ == varOleStr));
  }
  TSS_HOT_INLINE void AddRef() const noexcept {
    if (HoldsRef()) {
      if (vt_ & varArray) {
        u_.a->refs.fetch_add(1, std::memory_order_relaxed);
      } else if (u_.s) {
        u_.s->refs.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  // A routine call moves the outer call's values out of its locals and back without
  // counting references: what it takes with Bits (and ForgetBits) it owns until it gives
  // it back with AdoptBits, into a value that holds nothing.
  friend class detail::TRoutineFunc;
  int64_t Bits() const noexcept { return u_.i64; }
  void ForgetBits() noexcept {
    vt_ = varEmpty;
    u_.i64 = 0;
  }
  void AdoptBits(uint16_t vt, int64_t bits) noexcept {
    vt_ = vt;
    u_.i64 = bits;
  }
  // A copy of a value set aside as bits (which stay set aside).
  static Variant CopyOfBits(uint16_t vt, int64_t bits) noexcept {
    Variant v;
    v.vt_ = vt;
    v.u_.i64 = bits;
    v.AddRef();
    return v;
  }

  void ReleaseSlow() noexcept;
  void AppendOther(std::string& out) const;
  void UnshareArray();
  int32_t ToIntegerSlow() const;
  double ToFloatSlow() const;
  bool ToBooleanSlow() const;

  uint16_t vt_;
  // The 8-byte payload whose low 4 bytes hold v (the layout of i within the union).
  static constexpr int64_t Payload(int32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::little) return int64_t(uint32_t(v));
    else return int64_t(uint64_t(uint32_t(v)) << 32);
  }
  union U {
    int32_t i;
    int16_t si;
    uint8_t by;
    bool b;
    float f;
    double d;
    int64_t i64;
    detail::StrRep* s;
    detail::ArrRep* a;
  } u_;
};

// Value comparison: numbers by value (an integer equals a float of the same value),
// strings bytewise, booleans false < true. Returns <0, 0, >0; EVariantError when the
// kinds cannot be compared.
TSS_API int VarCompare(const Variant& a, const Variant& b);
// Value arithmetic: integer op integer stays integer (overflow is EIntOverflow), a float
// operand makes a float, two strings add as concatenation.
TSS_API Variant VarAdd(const Variant& a, const Variant& b);
TSS_API Variant VarSub(const Variant& a, const Variant& b);
TSS_API Variant VarMul(const Variant& a, const Variant& b);
TSS_API Variant VarNeg(const Variant& a);

// The name of a kind as conversion errors print it ("Integer", "String", ...).
TSS_API std::string VarKindName(uint16_t vt);

}  // namespace tss
