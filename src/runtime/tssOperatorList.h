// tssOperatorList.h - the engine's operators, one row each: the one list that the
// operation enum (TBuiltinOp), the operator built-ins' registration, the compiler's token
// map and the lowered form's choice of kernel are expanded from
// (tssSteps.h, builtins/tssOperatorFuncs.cpp, compiler/tssCompiler.cpp). Internal: not
// installed.
#pragma once
#include <cstdint>

// X(id, name, token, level, kind, kernel), one row per operator:
//   id      its TBuiltinOp value
//   name    its built-in's name as registered; the rows' order is the order of the
//           function table that hosts see (GetFunctionIndex), so a row is added at the end
//   token   the TTokenType the compiler reads it from
//   level   where the grammar reads it (TOpLevel): the three binary levels, or the
//           operator before a term
//   kind    TOpKind: which per-kind code registers, specialises and lowers it
//   kernel  the type in tss::ops (tssOps.h) that computes it on plain values. A binary
//           arithmetic kernel computes integers (Int), floats (Flt) or both, and that
//           decides its operands and result: both take numbers and give the operands'
//           kind, Flt alone takes numbers and gives a float, Int alone takes integers;
//           kJoinsStrings adds two strings joined. A unary kernel computes a boolean
//           (Bool) or a number (Int and Flt) the same way.
#define TSS_OPERATORS(X)                                                         \
  X(Gt, ">", ttGTR, Relational, Comparison, ops::TCompare<ops::TCmpOp::Gt>)      \
  X(Lt, "<", ttLESS, Relational, Comparison, ops::TCompare<ops::TCmpOp::Lt>)     \
  X(Eq, "=", ttEQ, Relational, Comparison, ops::TCompare<ops::TCmpOp::Eq>)       \
  X(Ne, "<>", ttNOTEQ, Relational, Comparison, ops::TCompare<ops::TCmpOp::Ne>)   \
  X(Ge, ">=", ttGTREQ, Relational, Comparison, ops::TCompare<ops::TCmpOp::Ge>)   \
  X(Le, "<=", ttLESSEQ, Relational, Comparison, ops::TCompare<ops::TCmpOp::Le>)  \
  X(Not, "not", ttNOT, Term, Unary, ops::TNot)                                   \
  X(And, "and", ttAND, Multiplicative, Logical, ops::TLogic<ops::TLogicOp::And>) \
  X(Or, "or", ttOR, Additive, Logical, ops::TLogic<ops::TLogicOp::Or>)           \
  X(Xor, "xor", ttXOR, Additive, Logical, ops::TLogic<ops::TLogicOp::Xor>)       \
  X(Neg, "~", ttMINUS, Term, Unary, ops::TNeg)                                   \
  X(Add, "+", ttPLUS, Additive, Arithmetic, ops::TAdd)                           \
  X(Sub, "-", ttMINUS, Additive, Arithmetic, ops::TSub)                          \
  X(Mul, "*", ttTIMES, Multiplicative, Arithmetic, ops::TMul)                    \
  X(Divide, "/", ttDIVIDE, Multiplicative, Arithmetic, ops::TDivide)             \
  X(IntDiv, "div", ttDIV, Multiplicative, Arithmetic, ops::TIntDiv)              \
  X(Mod, "mod", ttMOD, Multiplicative, Arithmetic, ops::TMod)

namespace tss {

// The kinds of operator, which decide their patterns, their checked class and their
// closures.
enum class TOpKind : uint8_t { None, Arithmetic, Comparison, Logical, Unary };

// The grammar's levels, loosest first: Expr, ExprAdd, ExprMult, and Term's prefixes.
enum class TOpLevel : uint8_t { None, Relational, Additive, Multiplicative, Term };

}  // namespace tss
