// tssFunction_test.cpp - the checked call of function objects over hand-built call nodes:
// argument messages, result check, how arguments are handed over, and the pattern cache.
#include "runtime/tssFunction.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/tssEngine.h"
#include "runtime/tssExpr.h"
#include "runtime/tssValues.h"
#include "tssTestHelpers.h"

namespace tss {
namespace {

using namespace tss::test;

// The unformatted text of the run-time error that evaluating node raises.
std::string RuntimeErrorOf(TExpr* node, TScriptPos* where = nullptr) {
  // Only ERuntimeError is caught, so an ERTE that no call node has positioned escapes and fails
  // the test. Evaluating without any error records a failure and returns an empty text, with where
  // unchanged.
  try {
    node->Eval();
  } catch (const ERuntimeError& err) {
    if (where) *where = err.ErrorPos;
    return err.ErrorText;
  }
  ADD_FAILURE() << "no run-time error";
  return {};
}

// Each field is checked by itself, so a failure shows which part differs.
void ExpectPos(const TScriptPos& p, const TScriptPos& want) {
  EXPECT_EQ(p.Pos, want.Pos);
  EXPECT_EQ(p.Line, want.Line);
  EXPECT_EQ(p.Col, want.Col);
}

TEST(CheckedCall, ArgumentMismatchMessages) {
  TTessera e;
  // The body may be null because the one call made here fits neither pattern and so never reaches
  // it. AddArgs adds the second pattern.
  e.AddFunction(new THostFunc("mixed", atVOID, {atINTEGER}, nullptr))->AddArgs({atSTRING, atSTRING});
  // A function without any pattern fits no call at all.
  struct TNoPattern : TFunction {
    // Registers no parameter pattern. Evaluate reports a failure if it is reached, since the check
    // has to refuse even a call without arguments.
    TNoPattern() : TFunction("nopat", atVOID) {}
    void Evaluate(int, TArgs, Variant&) override { ADD_FAILURE() << "evaluated"; }
  };
  e.AddFunction(new TNoPattern());
  // Line feed comes before carriage return in these messages; the more common opposite order would
  // not match.
  const std::string lfcr = "\n\r";
  struct {
    TExpr* node;
    std::string text;
  } cases[] = {
      {Call(e, "and", {C(true), C(5)}), "Funktion AND expects type BOOLEAN instead of type INTEGER at argument 2"},
      {Call(e, "not", {C(1.5)}), "Funktion NOT expects type BOOLEAN instead of type FLOAT at argument 1"},
      {Call(e, "and", {C(true)}), "Not enough arguments for function AND (1 instead of 2)."},
      {Call(e, "copyright", {C(1)}), "Too many arguments for function COPYRIGHT!"},
      {Call(e, "+", {C(1), C("a")}),
       "The arguments don't fit to a parameter pattern:" + lfcr + "Arguments: (INTEGER, STRING)" + lfcr +
           "Parameter patterns:" + lfcr + "(INTEGER/FLOAT, INTEGER/FLOAT)" + lfcr + "(STRING, STRING)" + lfcr +
           "Function: +"},
      {Call(e, "Mixed", {C(true)}),
       "The arguments don't fit to a parameter pattern:" + lfcr + "Arguments: (BOOLEAN)" + lfcr +
           "Parameter patterns:" + lfcr + "(INTEGER)" + lfcr + "(STRING, STRING)" + lfcr + "Function: MIXED"},
      {Call(e, "nopat", {}),
       "The arguments don't fit to a parameter pattern:" + lfcr + "Arguments: ()" + lfcr + "Parameter patterns:" +
           lfcr + lfcr + "Function: NOPAT"},
  };
  for (auto& c : cases) {
    // Takes over the raw node from the table, so each tree is freed at the end of its round.
    std::unique_ptr<TExpr> owned(c.node);
    EXPECT_EQ(RuntimeErrorOf(c.node), c.text);
  }
}

TEST(CheckedCall, ResultTypeCheck) {
  TTessera e;
  // Makes a body that ignores its arguments and returns a fixed value, so that the declared result
  // type and the value really returned can be set against each other.
  auto store = [](Variant v) { return [v](int, TArgs, Variant& r) { r = v; }; };
  e.AddFunction(new THostFunc("half", atFLOAT, {}, store(Variant(int32_t(1)))));
  e.AddFunction(new THostFunc("nothing", atVOID, {}, store(Variant("x"))));
  e.AddFunction(new THostFunc("count", atINTEGER, {}, store(Variant())));
  e.AddFunction(new THostFunc("anyempty", atALL, {}, store(Variant())));
  e.AddFunction(new THostFunc("anyfloat", atALL, {}, store(Variant(2.5))));
  e.AddFunction(new THostFunc("num", atMULT, {}, store(Variant(2.5))));
  // An INTEGER does not pass for a declared FLOAT, and a VOID function may not leave a value.
  // atALL takes the empty value as well as a float, and atMULT takes the float 2.5.
  struct {
    const char* name;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"half", "Function HALF returns type INTEGER instead of FLOAT"},
      {"nothing", "Function NOTHING returns type STRING instead of VOID"},
      {"count", "Function COUNT returns type VOID instead of INTEGER"},
      {"anyempty", nullptr},
      {"anyfloat", nullptr},
      {"num", nullptr},
  };
  for (auto& c : cases) {
    std::unique_ptr<TExpr> node(Call(e, c.name, {}, At(3, 4)));
    if (c.error) {
      TScriptPos where;
      // The result is checked after the body has run, and the error still gets the position of the
      // call whose result was refused.
      EXPECT_EQ(RuntimeErrorOf(node.get(), &where), c.error) << c.name;
      ExpectPos(where, At(3, 4));
    } else {
      EXPECT_NO_THROW(node->Eval()) << c.name;
    }
  }
}

TEST(CheckedCall, ArgumentsThatFitNoPatternAreNotEvaluated) {
  TTessera e;
  int runs = 0;
  e.AddFunction(new THostFunc("effect", atINTEGER, {}, [&](int, TArgs, Variant& r) {
    ++runs;
    r = Variant(int32_t(1));
  }));
  // Several patterns, none fits; one pattern, the second argument does not fit.
  std::unique_ptr<TExpr> several(Call(e, "+", {Call(e, "effect", {}), C("s")}));
  // The first argument would fit, but the constant 1.5 does not. effect must still not run, so all
  // arguments are matched by their types before any is computed.
  std::unique_ptr<TExpr> single(Call(e, "div", {Call(e, "effect", {}), C(1.5)}));
  EXPECT_THROW(several->Eval(), ERuntimeError);
  EXPECT_THROW(single->Eval(), ERuntimeError);
  EXPECT_EQ(runs, 0);
  // Shows that the counter works: once the arguments fit, the same function runs exactly once, and
  // 1 + 2 gives 3.
  std::unique_ptr<TExpr> fits(Call(e, "+", {Call(e, "effect", {}), C(2)}));
  EXPECT_EQ(fits->Eval().AsInteger(), 3);
  EXPECT_EQ(runs, 1);
}

TEST(CheckedCall, ArgumentsAreComputedLeftToRightBeforeTheCall) {
  TTessera e;
  std::vector<std::string> log;
  e.AddFunction(new THostFunc("tag", atINTEGER, {atINTEGER}, [&](int, TArgs a, Variant& r) {
    log.push_back("tag" + a[0]->Eval().AsString());
    r = a[0]->Eval();
  }));
  e.AddFunction(new THostFunc("three", atINTEGER, {atINTEGER, atINTEGER, atINTEGER}, [&](int, TArgs a, Variant& r) {
    log.push_back("three");
    // Weights of 100, 10 and 1 give 123 only if each argument arrives in its own place. Evaluating
    // the arguments here adds no tag entries to the log, because their values were computed before
    // the call.
    r = Variant(a[0]->Eval().AsInteger() * 100 + a[1]->Eval().AsInteger() * 10 + a[2]->Eval().AsInteger());
  }));
  std::unique_ptr<TExpr> node(
      Call(e, "three", {Call(e, "tag", {C(1)}), Call(e, "tag", {C(2)}), Call(e, "tag", {C(3)})}));
  EXPECT_EQ(node->Eval().AsInteger(), 123);
  EXPECT_EQ(log, (std::vector<std::string>{"tag1", "tag2", "tag3", "three"}));
}

TEST(CheckedCall, VariableForValueParameterArrivesAsConstantOfCallTimeValue) {
  TTessera e;
  auto* x = new TVariable("X");
  e.AddDataItem(x);
  x->SetValue(Variant(int32_t(7)));
  // The expectations inside the host function count only if it runs; this flag makes a skipped
  // call fail.
  bool checked = false;
  TExpr* varNode = new TVarExpr(&e, x, At(1, 5));
  e.AddFunction(new THostFunc("snap", atVOID, {atINTEGER}, [&](int, TArgs a, Variant&) {
    // The function sees a different node, of kind Const, that keeps the position of the variable
    // node. Errors about the argument can thus still point at the source.
    EXPECT_NE(a[0], varNode);
    EXPECT_EQ(a[0]->Kind, TExprKind::Const);
    ExpectPos(a[0]->Pos, At(1, 5));
    x->SetValue(Variant(int32_t(99)));  // a later assignment does not reach the argument
    EXPECT_EQ(a[0]->Eval().AsInteger(), 7);
    checked = true;
  }));
  std::unique_ptr<TExpr> node(Call(e, "snap", {varNode}));
  node->Eval();
  EXPECT_TRUE(checked);
  EXPECT_EQ(x->Value.AsInteger(), 99);
}

TEST(CheckedCall, ConstantArgumentArrivesAsTheVeryNode) {
  TTessera e;
  TConstExpr* constant = C("k");
  TExpr* seen = nullptr;
  // Just the address is stored. A constant needs no snapshot, so the function must get the node
  // from the tree and not a copy of it.
  e.AddFunction(new THostFunc("same", atVOID, {atSTRING}, [&](int, TArgs a, Variant&) { seen = a[0]; }));
  std::unique_ptr<TExpr> node(Call(e, "same", {constant}));
  node->Eval();
  EXPECT_EQ(seen, constant);
}

TEST(CheckedCall, VarAndFuncParametersArriveAsTheirNodes) {
  TTessera e;
  auto* x = new TVariable("X");
  e.AddDataItem(x);
  int inner = 0;
  e.AddFunction(new THostFunc("inner", atINTEGER, {}, [&](int, TArgs, Variant& r) { r = Variant(++inner); }));
  TExpr* varNode = new TVarExpr(&e, x, At(1, 2));
  TExpr* callNode = Call(e, "inner", {});
  e.AddFunction(new THostFunc("take", atVOID, {atVAR | atALL, atFUNC | atINTEGER}, [&](int, TArgs a, Variant&) {
    EXPECT_EQ(a[0], varNode);
    EXPECT_EQ(a[1], callNode);
    // The parameter is declared atFUNC, so the call node is passed on unevaluated and the counter
    // is still zero.
    EXPECT_EQ(inner, 0);  // not evaluated before the call
    a[1]->Eval();  // evaluated as often as the function wants
    // The cast holds because the first check in this body has shown a[0] to be the variable node.
    // This second evaluation returns 2, which is the value x ends up with.
    static_cast<TVarExpr*>(a[0])->SetValue(a[1]->Eval());
  }));
  std::unique_ptr<TExpr> node(Call(e, "take", {varNode, callNode}));
  node->Eval();
  EXPECT_EQ(inner, 2);
  EXPECT_EQ(x->Value.AsInteger(), 2);
}

TEST(CheckedCall, HostFacingEvalOverArgumentNodes) {
  TTessera e;
  TFunction* plus = e.GetFunction("+");
  ASSERT_NE(plus, nullptr);
  // The nodes belong to the test here, not to a call tree; the function only evaluates them.
  std::unique_ptr<TExpr> a(C(2)), b(C(0.5)), s(C("x"));
  TExpr* nums[] = {a.get(), b.get()};
  EXPECT_DOUBLE_EQ(plus->Eval(TArgs(nums)).AsFloat(), 2.5);
  TExpr* bad[] = {a.get(), s.get()};
  try {
    plus->Eval(TArgs(bad));
    ADD_FAILURE() << "no error";
  } catch (const ERTE& err) {  // unpositioned: no call node above it
    // Searching backwards from index 0 can match only at the start, so a result of 0 means that
    // the message begins with this text.
    EXPECT_EQ(err.Message.rfind("The arguments don't fit to a parameter pattern:", 0), 0u);
  }
}

TEST(CheckedCall, PatternCacheFollowsChangingArgumentTypes) {
  TTessera e;
  auto* x = new TVariable("X");
  e.AddDataItem(x);
  // Records the pattern index handed to the body: 0 for the integer pattern given at construction,
  // 1 for the string pattern added after it.
  std::vector<int> pats;
  e.AddFunction(new THostFunc("which", atINTEGER, {atINTEGER}, [&](int pat, TArgs, Variant& r) {
    pats.push_back(pat);
    r = Variant(int32_t(pat));
  }))->AddArgs({atSTRING});
  // Both nodes are built once and evaluated again after each type change. A pattern remembered
  // from an earlier evaluation must therefore not be used when the current types no longer fit it.
  std::unique_ptr<TExpr> sum(Call(e, "+", {new TVarExpr(&e, x, At(1, 1)), new TVarExpr(&e, x, At(1, 5))}));
  std::unique_ptr<TExpr> which(Call(e, "which", {new TVarExpr(&e, x, At(2, 1))}));

  x->SetValue(Variant(int32_t(1)));
  EXPECT_EQ(sum->Eval().AsInteger(), 2);
  EXPECT_EQ(which->Eval().AsInteger(), 0);
  x->SetValue(Variant("ab"));
  EXPECT_EQ(sum->Eval().AsString(), "abab");
  EXPECT_EQ(which->Eval().AsInteger(), 1);
  x->SetValue(Variant(1.5));
  Variant f = sum->Eval();
  EXPECT_EQ(f.VType(), varDouble);
  EXPECT_DOUBLE_EQ(f.AsFloat(), 3.0);
  // The call is refused before the body runs, so it adds nothing to pats.
  EXPECT_THROW(which->Eval(), ERuntimeError);  // a float fits neither pattern
  x->SetValue(Variant(true));
  EXPECT_THROW(sum->Eval(), ERuntimeError);
  // Returns to integers right after refused calls: a failure must not leave the nodes unable to
  // match again. 21 + 21 gives 42.
  x->SetValue(Variant(int32_t(21)));
  EXPECT_EQ(sum->Eval().AsInteger(), 42);
  EXPECT_EQ(which->Eval().AsInteger(), 0);
  // Three entries for four evaluations of which: integer, string and integer again, with the
  // refused float absent.
  EXPECT_EQ(pats, (std::vector<int>{0, 1, 0}));
}

}  // namespace
}  // namespace tss
