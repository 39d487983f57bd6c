// tssFunctionsInternal.h - shared helpers of the built-in function units.
#pragma once
#include "engine/tssEngine.h"
#include "runtime/tssExpr.h"
#include "runtime/tssSteps.h"

namespace tss::detail {

// A built-in that hands break, continue and exit on as the engine's pending signal.
// Its Evaluate must check the signal after every node it evaluates itself.
class TBuiltinFunc : public TValueFunction {
 public:
  TBuiltinFunc(std::string_view name, int32_t rt) : TValueFunction(name, rt) { RunsNoHostCode = true; }
  TBuiltinFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types)
      : TValueFunction(name, rt, types) {
    RunsNoHostCode = true;
  }
};

inline TVarExpr* VarNode(TArgs args, size_t i) {
  TExpr* e = args[i];
  if (e->Kind == TExprKind::Var || e->Kind == TExprKind::Array) return static_cast<TVarExpr*>(e);
  auto* v = dynamic_cast<TVarExpr*>(e);
  if (!v) throw Exception("Variable expected.");
  return v;
}

void AddOperatorFunctions(TTessera* engine);

}  // namespace tss::detail
