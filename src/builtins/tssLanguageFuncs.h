// tssLanguageFuncs.h - the statement functions of CASE, TRY ... EXCEPT, TRY ... FINALLY
// and RAISE, and ExceptionMessage and ExceptionLine. A compile makes them for its own
// tree (runtime/tssRoutine.h): they are not in the engine's table, so their names never
// stand for a script's variables of the same name.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/tssRoutine.h"

namespace tss::detail {

// One CASE statement: its labels and the branch each selects. Arguments: the selector,
// then one statement per branch, then the ELSE block when there is one.
class TCaseFunc final : public TFunction {
 public:
  TCaseFunc();
  ~TCaseFunc() override;
  void Evaluate(int pat, TArgs args, Variant& Result) override;
  void EvaluateFast(int pat, TArgs args, const Variant* const* vals, Variant& Result) override;

  // False when the label (any value of the range) is there already.
  bool AddLabel(int32_t label, int branch) { return AddRange(label, label, branch); }
  bool AddRange(int32_t low, int32_t high, int branch);
  bool AddLabel(const std::string& label, int branch);
  // After the last label: sorts them for the search and adds the pattern, whose
  // selector is of the labels' kind (INTEGER or STRING; either without labels).
  void Seal(int32_t kind);

  int Branches = 0;
  bool HasElse = false;

 private:
  struct TRange {
    int32_t low, high;
    int branch;
    bool operator<(const TRange& o) const { return low < o.low; }
  };
  std::vector<TRange> ints_;  // disjoint; sorted by Seal
  std::vector<std::pair<std::string, int>> strs_;
};

// The shared functions of a compile's TRY and RAISE statements.
TFunction* TryExceptFunc(TTessera& engine, TScriptProduct& product);
TFunction* TryFinallyFunc(TTessera& engine, TScriptProduct& product);
TFunction* RaiseFunc(TTessera& engine, TScriptProduct& product);
TFunction* ReraiseFunc(TTessera& engine, TScriptProduct& product);
TFunction* ExceptionMessageFunc(TTessera& engine, TScriptProduct& product);
TFunction* ExceptionLineFunc(TTessera& engine, TScriptProduct& product);

}  // namespace tss::detail
