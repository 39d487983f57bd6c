// tssFunction.h - TFunction, the base of everything a script can call, with the checked
// call Eval; TCompFunction, behind host-declared functions; TArgList for host handlers.
// The expression nodes that calls take and return are in tssExpr.h.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../diagnostics/tssErrors.h"
#include "../platform/tssComponent.h"
#include "../platform/tssVariant.h"
#include "../runtime/tssTypes.h"
#include "../runtime/tssValues.h"

namespace tss {

class TExpr;
class TFuncExpr;
class TTessera;
class TtssLib;
class TArgList;

// The argument nodes of one call, as Evaluate receives them.
using TArgs = std::span<TExpr* const>;

// The engine's own functions whose calls the lowered form computes itself. Its values
// are the engine's (runtime/tssSteps.h); the built-ins
// set them, and every other function keeps the zero value, none.
enum class TBuiltinOp : uint8_t;

// break, continue and exit travel inside the engine as a pending TSignal on the engine
// instead of a C++ throw per loop iteration; hosts still see EBreak, EContinue and EExit.

using TOnEvalEvent =
    std::function<void(TComponent* Sender, TTessera* scr, int pat, TArgList* args, Variant& Result)>;

class TSS_API TFunction {
 public:
  TFunction(std::string_view name, int32_t resultType);
  TFunction(std::string_view name, int32_t resultType, std::initializer_list<int32_t> types);
  virtual ~TFunction();
  TFunction(const TFunction&) = delete;
  TFunction& operator=(const TFunction&) = delete;

  void AddArgs(std::initializer_list<int32_t> types);
  void AddArgs(const int32_t* types, int n);
  void AddTypes(TTypes* t);  // takes ownership

  // The checked call over argument nodes, for hosts; raises signals as exceptions.
  Variant Eval(TArgs args);
  // The checked call of a call node: remembers the pattern for the argument types it
  // saw last and leaves break/continue/exit pending on the engine.
  Variant Invoke(TFuncExpr& node);
  // The tail of a call whose arguments are already computed: Evaluate, result check
  // and message pump.
  Variant Finish(TArgs args, const Variant* const* vals, int pat);
  // Raises the wrong-result-type error unless result is of the declared result type.
  void CheckResult(const Variant& result) const {
    if ((ResultType & V2AT(result) & atBasicMask) == 0) [[unlikely]]
      RaiseWrongResult(result);
  }

  // pat: index of the matched pattern; args: one node per argument (the variable or
  // call node itself for VAR and FUNC parameters, else a constant node with the value).
  virtual void Evaluate(int pat, TArgs args, Variant& Result) = 0;
  // The call path's entry: value arguments arrive as values (vals[i]), VAR and FUNC
  // arguments as nodes (args[i], with vals[i] null). The default builds the constant
  // nodes that Evaluate's contract promises; the engine's own functions override this
  // and skip them.
  virtual void EvaluateFast(int pat, TArgs args, const Variant* const* vals, Variant& Result);

  std::vector<TTypes*> Patterns;
  std::string Name;
  int32_t ResultType;
  TBuiltinOp BuiltinOp{};
  // Set when the function leaves the table during a run; the running tree may still
  // reach it, and then gets the undefined-function error instead of the call.
  bool Withdrawn = false;
  // Set on the engine's own functions and its utility library's: given values, they
  // compute from them and run no code of the host, so a lowered loop may call them
  // without looking again at what host code could have changed.
  bool RunsNoHostCode = false;
  TtssLib* Lib = nullptr;
  TTessera* Script = nullptr;

 protected:
  // The value of argument i of a parameter without VAR or FUNC: a constant node.
  static const Variant& Val(TArgs args, size_t i);

 private:
  int Match(const int32_t* types, int argc, int32_t* effective);
  [[noreturn]] void RaiseWrongResult(const Variant& result) const;
  Variant Call(TArgs args, const int32_t* effective, int pat, int lastComputed);
};

// Base of the engine's own functions: they compute from values directly, and Evaluate
// (for hosts that call it) adapts the constant nodes to values.
class TSS_API TValueFunction : public TFunction {
 public:
  using TFunction::TFunction;
  ~TValueFunction() override;
  void Evaluate(int pat, TArgs args, Variant& Result) final;
  void EvaluateFast(int pat, TArgs args, const Variant* const* vals, Variant& Result) override = 0;
};

// The function object of a host-declared function: Evaluate runs the host's handler.
class TSS_API TCompFunction : public TFunction {
 public:
  TCompFunction(std::string_view name, int32_t resultType);
  ~TCompFunction() override;
  void Evaluate(int pat, TArgs args, Variant& Result) override;
  TComponent* FuncComponent = nullptr;
  TOnEvalEvent OnEval;
};

// The argument nodes of one call, handed to host handlers; it does not own them.
class TSS_API TArgList {
 public:
  explicit TArgList(TArgs list) : List(list) {}
  TExpr* GetArg(int i) const { return i >= 0 && size_t(i) < List.size() ? List[size_t(i)] : nullptr; }
  int GetCount() const { return int(List.size()); }
  TArgs List;
};

}  // namespace tss
