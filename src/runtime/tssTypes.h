// tssTypes.h - TTypes, a list of type codes: an argument pattern, the argument types of
// one call, or the effective types a successful match produces; and the matchers.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "../platform/tssExport.h"

namespace tss {

class TSS_API TTypes {
 public:
  TTypes();
  explicit TTypes(int n);
  TTypes(std::initializer_list<int32_t> types);
  TTypes(const int32_t* types, int n);
  TTypes(const TTypes& src);
  TTypes& operator=(const TTypes& src);
  ~TTypes();

  void AddType(int32_t t);
  void SetType(int i, int32_t t) { if (i >= 0 && i < Count) Items[i] = t; }
  int32_t GetType(int i) const { return i >= 0 && i < Count ? Items[i] : 1; }
  void Redim(int n);
  void Clear() { Count = 0; }

  static bool TypeCompare(int32_t p, int32_t a) {
    return (p & a & 31) != 0 && (p & a & 224) == (p & 224);
  }
  std::string AsString() const;

  // Match the argument types against this pattern; on success effective[i] holds the
  // effective type of argument i. TestPositive raises the precise ERTE on a mismatch.
  void TestPositive(std::string_view funcName, const int32_t* args, int argc, int32_t* effective) const;
  bool Test(const int32_t* args, int argc, int32_t* effective) const;
  void TestPositive(std::string_view funcName, const TTypes& args, TTypes& result) const {
    TestPositive(funcName, args.Items, args.Count, result.Items);
  }
  bool Test(const TTypes& args, TTypes& result) const { return Test(args.Items, args.Count, result.Items); }

  int32_t* Items;
  int Count;
  int Capacity;
};

}  // namespace tss
