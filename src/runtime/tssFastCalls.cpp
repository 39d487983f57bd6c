// tssFastCalls.cpp - call evaluations specialised, per call node, for the forms of its
// arguments (constant, variable, call, element, other) and the operation. A node picks one when
// the matcher has chosen its pattern; it runs only while the argument types are the ones
// the pattern was chosen for, and answers false, having evaluated nothing, otherwise.
// Every value, message, position and evaluation order is the general path's: the typed
// shortcuts cover only what the general code would compute the same way, and anything
// else is handed to the function with the values already computed.
#include "runtime/tssFastCalls.h"

#include "runtime/tssFastCallsForms.h"

namespace tss::detail {
using namespace fast;
namespace {

// A call of one of the engine's binary operators on constants, variables and such
// calls: evaluating it runs no code of the host.
bool OperatorsOnly(TExpr* e) {
  if (e->Kind != TExprKind::Func) return e->Kind == TExprKind::Const || e->Kind == TExprKind::Var;
  auto* c = static_cast<TFuncExpr*>(e);
  if (c->OperatorsOnlyNote < 0)
    c->OperatorsOnlyNote = IsBinaryOperator(c->Func->FastOp) && c->Args.size() == 2 && OperatorsOnly(c->Args[0]) &&
                           OperatorsOnly(c->Args[1]);
  return c->OperatorsOnlyNote != 0;
}

// The arguments the specialised path may enter without repeating the caller's checks:
// a call of operators only, evaluated before anything else that could run host code.
uint8_t CleanArgs(const TFuncExpr& n) {
  const TFastOp op = n.Func->FastOp;
  auto calls = [&](size_t i) { return n.Args[i]->Kind == TExprKind::Func && OperatorsOnly(n.Args[i]); };
  if (IsBinaryOperator(op) && n.Args.size() == 2) {
    uint8_t m = calls(0) ? 1 : 0;
    const TExprKind k0 = n.Args[0]->Kind;
    if (calls(1) && (k0 == TExprKind::Const || k0 == TExprKind::Var || m)) m |= 2;
    return m;
  }
  if (op == TFastOp::Set && n.Args.size() == 2) return calls(1) ? 2 : 0;
  if ((op == TFastOp::If || op == TFastOp::IfElse) && !n.Args.empty()) return calls(0) ? 1 : 0;
  return 0;
}

}  // namespace

TFastFn SelectSpecialised(TFuncExpr& n) {
  if (!n.State || n.State->CachePat < 0) return nullptr;
  // Variables read as values were defined when the pattern was chosen; the paths read
  // them without the undefined check while their type stays the cached one.
  const bool target = n.Func->FastOp == TFastOp::Set || n.Func->FastOp == TFastOp::For;
  for (size_t i = target ? 1 : 0; i < n.Args.size(); ++i)
    if (n.Args[i]->Kind == TExprKind::Var && (n.State->Cache()[i] & atVOID)) return &Direct;
  n.State->CleanArgs = CleanArgs(n);
  const size_t argc = n.Args.size();
  const TFastOp op = n.Func->FastOp;
  if (argc == 2 && op != TFastOp::None && op != TFastOp::Statement) {
    const TForm a = FormOf(n.Args[0]), b = FormOf(n.Args[1]);
    switch (op) {
      case TFastOp::Set:
        if (n.Args[0]->Kind == TExprKind::Array) return PickUnary<TAssignElementFn>(b);
        if (n.Args[0]->Kind != TExprKind::Var) return nullptr;
        // An operator entered inline serves variables only: element stores of computed
        // values are rare in loops, and the shapes would double the code.
        if (n.State->CleanArgs & 2)
          if (auto fn = PickAssignOp(n.Args[1])) return fn;
        return PickUnary<TAssignFn>(b);
      default:
        if (auto fn = PickOperator(op, a, b)) return fn;
        break;
    }
  }
  // The conditionals with their statements (pattern 0); other shapes run generally.
  if (op == TFastOp::If && argc == 2 && n.State->CachePat == 0) {
    if (auto fn = PickIfOp(n.Args[0])) return fn;
    return PickUnary<TIfFn>(FormOf(n.Args[0]));
  }
  if (op == TFastOp::IfElse && argc == 3 && n.State->CachePat == 0) {
    if (auto fn = PickIfElseOp(n.Args[0])) return fn;
    return PickUnary<TIfElseFn>(FormOf(n.Args[0]));
  }
  if (op == TFastOp::Block && AllCalls(n)) return &Block;
  if (op == TFastOp::While && n.State->CachePat == 0 && argc >= 1 && AllCalls(n)) {
    if (auto fn = PickWhileOp(n.Args[0])) return fn;
    return &WhileLoop<>;
  }
  if (op == TFastOp::For && n.State->CachePat == 0 && argc >= 5 && n.Args[0]->Kind == TExprKind::Var &&
      static_cast<TVarExpr*>(n.Args[0])->DataItem->PlainVariable && AllCalls(n, 4))
    return &ForLoop;
  if (op == TFastOp::Set) return nullptr;  // a Set of another shape: the general path
  if (argc == 1 && (n.State->Cache()[1] & (atVAR | atFUNC)) == 0) return PickUnary<TDirect1Fn>(FormOf(n.Args[0]));
  return &Direct;
}

}  // namespace tss::detail
