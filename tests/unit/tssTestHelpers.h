// tssTestHelpers.h - small builders the unit tests share: a host function with a
// test-supplied body, positions, constant and call nodes, a function's patterns, and
// the two runs the differential tests compare.
#pragma once
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/tssEngine.h"
#include "runtime/tssExpr.h"
#include "runtime/tssFunction.h"

namespace tss::test {

// A host function whose Evaluate runs a test-supplied body.
class THostFunc : public TFunction {
 public:
  using Body = std::function<void(int pat, TArgs args, Variant& result)>;
  THostFunc(std::string_view name, int32_t resultType, std::initializer_list<int32_t> types, Body body)
      : TFunction(name, resultType, types), body_(std::move(body)) {}
  void Evaluate(int pat, TArgs args, Variant& result) override {
    if (body_) body_(pat, args, result);
  }

 private:
  Body body_;
};

inline TScriptPos At(int line, int col) {
  TScriptPos p;
  p.Pos = 100 * line + col;
  p.Line = line;
  p.Col = col;
  return p;
}

inline TConstExpr* C(const Variant& v) { return new TConstExpr(v, At(9, 9)); }

inline TFuncExpr* Call(TTessera& e, std::string_view name, std::initializer_list<TExpr*> args,
                       TScriptPos pos = At(1, 1)) {
  auto* node = new TFuncExpr(&e, name, pos);
  for (TExpr* a : args) node->AddArg(a);
  return node;
}

// The type codes of every pattern of a function, first pattern first.
inline std::vector<std::vector<int32_t>> PatternCodes(const TFunction* f) {
  std::vector<std::vector<int32_t>> r;
  for (TTypes* t : f->Patterns) {
    std::vector<int32_t> p;
    for (int i = 0; i < t->Count; ++i) p.push_back(t->GetType(i));
    r.push_back(p);
  }
  return r;
}

// Runs the engine's text twice (the second run meets the call caches and lowered forms
// the first one kept) into o: each run's output and error message followed by "|", the
// last error's position, and whether the last run succeeded.
template <class Run>
void ExecuteTwice(TTessera& e, Run& o) {
  for (int run = 0; run < 2; ++run) {
    try {
      o.ok = e.Execute();
    } catch (const EScriptError& x) {
      o.ok = false;
      o.message += x.Message + "|";
      o.line = x.ErrorPos.Line;
      o.col = x.ErrorPos.Col;
    }
    o.output += e.Output + "|";
  }
}

}  // namespace tss::test
