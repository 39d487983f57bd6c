// tssExpr_test.cpp - data items and hand-built expression trees: error positions, stop
// requests, run hooks, assignments and their type rules, array elements and signals.
#include "runtime/tssExpr.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tssEngine.h"
#include "platform/tssApplication.h"
#include "runtime/tssValues.h"
#include "tssTestHelpers.h"

namespace tss {
namespace {

using namespace tss::test;

// Returns ErrorText, the plain text, and not the formatted Message. Only ERuntimeError is caught:
// another exception type leaves the helper and fails the test on its own. When f ends without an
// error, a failure is recorded, the result is empty and where keeps its old contents, so position
// checks after such a failure say nothing.
std::string RuntimeErrorOf(const std::function<void()>& f, TScriptPos* where = nullptr) {
  try {
    f();
  } catch (const ERuntimeError& err) {
    if (where) *where = err.ErrorPos;
    return err.ErrorText;
  }
  ADD_FAILURE() << "no run-time error";
  return {};
}

// The counterpart for ERTE, the error without a position. Tests use it where a node is worked
// directly with no call node above it, such as SetValue or Redim on a TVarExpr.
std::string RTEOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ERTE& err) {
    return err.Message;
  }
  ADD_FAILURE() << "no ERTE";
  return {};
}

// Compares field by field, so a failure names the part of the position that differs.
void ExpectPos(const TScriptPos& p, const TScriptPos& want) {
  EXPECT_EQ(p.Pos, want.Pos);
  EXPECT_EQ(p.Line, want.Line);
  EXPECT_EQ(p.Col, want.Col);
}

// The item is handed to the engine and the raw pointer stays with the test, which never deletes
// it; use it only while e is alive.
TVariable* NewVar(TTessera& e, std::string_view name) {
  auto* v = new TVariable(name);
  e.AddDataItem(v);
  return v;
}

// The numbers are upper bounds, not sizes: {2} gives the three elements 0 to 2, and {1, 2} gives
// two by three.
Variant IntArray(std::vector<int32_t> highs) { return Variant::CreateArray(highs, varInteger); }

// ---- data items ------------------------------------------------------------------

TEST(DataItems, VariablesAndConstantsTrackTheirType) {
  TVariable v("counter");
  EXPECT_EQ(v.Name, "COUNTER");
  // A fresh variable has no value, so its type is VOID. atVAR stays set through every later
  // change, and the rest of the type follows the value stored.
  EXPECT_EQ(v.DataType, atVAR | atVOID);
  v.SetValue(Variant(int32_t(3)));
  EXPECT_EQ(v.DataType, atVAR | atINTEGER);
  v.SetValue(Variant());  // the empty value makes it undefined again
  EXPECT_TRUE(v.Undefined());
  v.SetValue(IntArray({2}));
  EXPECT_EQ(v.DataType, atVAR | atARRAY | atINTEGER);
  v.Clear();
  EXPECT_EQ(v.DataType, atVAR | atVOID);
  EXPECT_TRUE(v.Value.IsEmpty());

  // A constant carries the bare type of its value, without atVAR.
  TConstant k("pi_ish", Variant(3.5));
  EXPECT_EQ(k.Name, "PI_ISH");
  EXPECT_EQ(k.DataType, atFLOAT);
  k.Clear();  // constants keep their value
  EXPECT_DOUBLE_EQ(k.Value.AsFloat(), 3.5);
  EXPECT_EQ(TVariable("\xC3\xA4x").Name, "\xC3\xA4X");  // only ASCII letters change
}

// ---- error positions ------------------------------------------------------------------

TEST(CallNodes, ErrorsTakeThePositionOfTheInnermostCall) {
  TTessera e;
  e.AddFunction(new THostFunc("rte", atINTEGER, {}, [](int, TArgs, Variant&) { throw ERTE("host failed"); }));
  e.AddFunction(new THostFunc("stdfail", atINTEGER, {}, [](int, TArgs, Variant&) {
    throw std::runtime_error("std failure");
  }));
  e.AddFunction(new THostFunc("syntax", atINTEGER, {}, [](int, TArgs, Variant&) {
    // The place 7, 8 differs from that of the call node, 3, 7, so the check below can tell which
    // of the two the error ended up with.
    throw ESyntaxError("bad", At(7, 8));
  }));
  e.AddFunction(new THostFunc("conv", atINTEGER, {}, [](int, TArgs, Variant& r) {
    // The text "abc" is no number, so the conversion itself raises inside the host function and
    // the assignment to r is not reached.
    r = Variant(Variant("abc").AsInteger());
  }));
  struct {
    const char* inner;
    std::string text;
  } cases[] = {
      {"rte", "host failed"},
      {"stdfail", "std failure"},
  };
  for (auto& c : cases) {
    // Three calls are nested, each with its own position: begin at 1, 1, then + at 2, 5, then the
    // failing function at 3, 7. Finding 3, 7 in the error shows that the innermost call sets the
    // position and that the outer two leave it alone while the error passes through them.
    std::unique_ptr<TExpr> tree(
        Call(e, "begin", {Call(e, "+", {C(1), Call(e, c.inner, {}, At(3, 7))}, At(2, 5))}, At(1, 1)));
    TScriptPos where;
    EXPECT_EQ(RuntimeErrorOf([&] { tree->Eval(); }, &where), c.text) << c.inner;
    ExpectPos(where, At(3, 7));
  }
  // A script error raised while running (another engine's, say) already has its place:
  // it passes the call nodes as it is, with one position.
  std::unique_ptr<TExpr> syntax(Call(e, "begin", {Call(e, "syntax", {}, At(3, 7))}, At(1, 1)));
  try {
    syntax->Eval();
    ADD_FAILURE() << "no error";
  } catch (const ESyntaxError& err) {
    // Message is the formatted text. A second position added on the way out would show here as a
    // second bracketed part.
    EXPECT_EQ(err.Message, "Syntaxerror: bad [line: 7, column: 8]");
    ExpectPos(err.ErrorPos, At(7, 8));
  }
  // A conversion error inside the host function: positioned, with the platform's text.
  std::unique_ptr<TExpr> conv(Call(e, "begin", {Call(e, "conv", {}, At(4, 2))}));
  TScriptPos where;
  // The wording belongs to the platform layer, so only its presence is checked, while the position
  // must be exact.
  EXPECT_FALSE(RuntimeErrorOf([&] { conv->Eval(); }, &where).empty());
  ExpectPos(where, At(4, 2));
}

TEST(CallNodes, ChainRequestBecomesAPositionedCallError) {
  TTessera e;
  // ECallException carries just the name of the script to go on with. The call node turns it into
  // an ECall that keeps the name as ErrorText and adds the position of the chain node, not that of
  // the enclosing begin.
  e.AddFunction(new THostFunc("chain", atVOID, {}, [](int, TArgs, Variant&) { throw ECallException("next.tss"); }));
  std::unique_ptr<TExpr> tree(Call(e, "begin", {Call(e, "chain", {}, At(2, 4))}, At(1, 1)));
  try {
    tree->Eval();
    ADD_FAILURE() << "no error";
  } catch (const ECall& err) {
    EXPECT_EQ(err.ErrorText, "next.tss");
    ExpectPos(err.ErrorPos, At(2, 4));
  }
  // The built-in call does the same with the text of its argument.
  std::unique_ptr<TExpr> builtin(Call(e, "begin", {Call(e, "call", {C("other.tss")}, At(3, 2))}));
  try {
    builtin->Eval();
    ADD_FAILURE() << "no error";
  } catch (const ECall& err) {
    EXPECT_EQ(err.ErrorText, "other.tss");
    ExpectPos(err.ErrorPos, At(3, 2));
  }
}

TEST(CallNodes, ArgumentMismatchIsPositionedAtTheCallThatRejectsIt) {
  TTessera e;
  std::unique_ptr<TExpr> tree(
      Call(e, "begin", {Call(e, "send", {Call(e, "not", {C(3)}, At(5, 9))}, At(5, 1))}, At(1, 1)));
  // The constant 3 is an INTEGER, which NOT refuses. The failure arises while send is still
  // getting its argument, so the error belongs to NOT at 5, 9 and not to send at 5, 1.
  TScriptPos where;
  EXPECT_EQ(RuntimeErrorOf([&] { tree->Eval(); }, &where),
            "Funktion NOT expects type BOOLEAN instead of type INTEGER at argument 1");
  ExpectPos(where, At(5, 9));
}

TEST(CallNodes, UnknownFunctionIsASyntaxErrorAtConstruction) {
  TTessera e;
  try {
    // The name is looked up in the constructor, so an unknown function is reported before anything
    // runs, with the position passed in and the name in upper case.
    TFuncExpr node(&e, "nosuch", At(2, 3));
    ADD_FAILURE() << "constructed";
  } catch (const ESyntaxError& err) {
    EXPECT_EQ(err.ErrorText, "Function NOSUCH is not defined");
    ExpectPos(err.ErrorPos, At(2, 3));
  }
}

TEST(VariableNodes, ReadingAnUndefinedVariable) {
  TTessera e;
  TVariable* x = NewVar(e, "x");
  // Read directly and through a value parameter that admits VOID: positioned at the
  // variable node.
  std::unique_ptr<TExpr> direct(new TVarExpr(&e, x, At(2, 4)));
  // The first argument is a plain constant, so the failure can only come from the second. The call
  // sits at 3, 8 and the variable at 3, 6, which lets the column check below tell them apart.
  std::unique_ptr<TExpr> viaValue(Call(e, "send", {C(1), new TVarExpr(&e, x, At(3, 6))}, At(3, 8)));
  for (TExpr* node : {direct.get(), viaValue.get()}) {
    TScriptPos where;
    EXPECT_EQ(RuntimeErrorOf([&] { node->Eval(); }, &where), "Variable X is not defined.");
    EXPECT_EQ(where.Line, node == direct.get() ? 2 : 3);
    EXPECT_EQ(where.Col, node == direct.get() ? 4 : 6);
  }
  // A VAR parameter that accepts VOID does not read it.
  std::unique_ptr<TExpr> assign(Call(e, "set", {new TVarExpr(&e, x, At(4, 1)), C(5)}));
  // x is still undefined here. Were set to read its first argument like a value parameter, no
  // variable could ever get its first value this way.
  EXPECT_NO_THROW(assign->Eval());
  EXPECT_EQ(x->Value.AsInteger(), 5);
}

// ---- stop requests ----------------------------------------------------------------------

TEST(CallNodes, StopRequestEndsAtTheNextCallBeforeItsArguments) {
  TTessera e;
  // Counts runs of the argument function. It must stay at zero, since a stopped call may not
  // compute its arguments first.
  int effects = 0;
  e.AddFunction(new THostFunc("effect", atINTEGER, {}, [&](int, TArgs, Variant& r) { r = Variant(++effects); }));
  e.AddFunction(new THostFunc("stopnow", atVOID, {}, [&](int, TArgs, Variant&) { e.StopRequested = true; }));
  // The flag is set while begin works through its first argument. The next call node met is send
  // at 3, 1, which checks the flag before it evaluates effect at 3, 9; hence the expected
  // position, no effect and no output.
  std::unique_ptr<TExpr> tree(Call(e, "begin",
                                   {Call(e, "stopnow", {}, At(2, 1)),
                                    Call(e, "send", {Call(e, "effect", {}, At(3, 9))}, At(3, 1))},
                                   At(1, 1)));
  TScriptPos where;
  EXPECT_EQ(RuntimeErrorOf([&] { tree->Eval(); }, &where), "Script stopped.");
  ExpectPos(where, At(3, 1));
  EXPECT_EQ(effects, 0);
  EXPECT_TRUE(e.Output.empty());

  // With the request already set, the first call stops.
  std::unique_ptr<TExpr> plain(Call(e, "send", {Call(e, "effect", {}, At(6, 2))}, At(6, 1)));
  // Nothing has cleared StopRequested since the first tree ended, and this check relies on that:
  // the outermost call now stops at once.
  EXPECT_EQ(RuntimeErrorOf([&] { plain->Eval(); }, &where), "Script stopped.");
  ExpectPos(where, At(6, 1));
  EXPECT_EQ(effects, 0);
  e.StopRequested = false;
}

TEST(CallNodes, TerminatingApplicationStopsCallsAndElementReads) {
  TTessera e;
  TVariable* a = NewVar(e, "a");
  a->SetValue(IntArray({2}));
  // The node goes into the tree of read further down. Its position, 2, 6, differs from those of
  // the + call and of later, so the error shows which node noticed the termination.
  auto* element = new TArrayExpr(&e, a, At(2, 6));
  element->AddIndex(C(0));
  // An element read under a value parameter of a call that already passed its check.
  e.AddFunction(new THostFunc("later", atINTEGER, {atFUNC | atINTEGER}, [](int, TArgs args, Variant& r) {
    // later takes its argument as a FUNC parameter, so the node arrives unevaluated. Terminating
    // first and evaluating second makes the stop fall after the check of later itself but before
    // the sum is computed; the error therefore names the + node at 2, 3.
    Application().Terminate();
    r = args[0]->Eval();
  }));
  std::unique_ptr<TExpr> direct(Call(e, "send", {C(1)}, At(1, 1)));
  std::unique_ptr<TExpr> read(Call(e, "later", {Call(e, "+", {element, C(1)}, At(2, 3))}, At(2, 1)));
  Application().Terminate();
  TScriptPos where;
  EXPECT_EQ(RuntimeErrorOf([&] { direct->Eval(); }, &where), "Script stopped.");
  ExpectPos(where, At(1, 1));
  // The terminated state belongs to the application object, not to the engine. It is reset here so
  // that later passes its own check, and again at the end, because tests running afterwards in the
  // same process would otherwise be stopped too.
  Application().ResetTerminated();
  EXPECT_EQ(RuntimeErrorOf([&] { read->Eval(); }, &where), "Script stopped.");
  ExpectPos(where, At(2, 3));
  Application().ResetTerminated();
  EXPECT_TRUE(e.Output.empty());
}

TEST(CallNodes, ErrorsOfTheOnDebugHandlerArePositionedAtItsNode) {
  TTessera e;
  e.OnDebug = [](TTessera*, TExpr* expr) {
    // The handler lets send through and fails only for NOT, so the error has to carry the position
    // of the inner call. The output stays empty because send never gets its argument.
    if (expr->Name == "NOT") throw std::runtime_error("debugger refused");
  };
  std::unique_ptr<TExpr> tree(Call(e, "send", {Call(e, "not", {C(true)}, At(3, 3))}, At(3, 1)));
  TScriptPos where;
  EXPECT_EQ(RuntimeErrorOf([&] { tree->Eval(); }, &where), "debugger refused");
  ExpectPos(where, At(3, 3));
  EXPECT_TRUE(e.Output.empty());
}

// ---- run hooks ----------------------------------------------------------------------------

TEST(RunHooks, OnDebugOncePerCallBeforeItsArguments) {
  TTessera e;
  std::vector<std::string> log;
  e.AddFunction(new THostFunc("tag", atINTEGER, {atINTEGER}, [&](int, TArgs a, Variant& r) {
    // The argument is evaluated before the log entry is written, so an eval line marks the moment
    // when the body of tag runs.
    r = a[0]->Eval();
    log.push_back("eval " + r.AsString());
  }));
  std::vector<TExpr*> seen;
  e.OnDebug = [&](TTessera* scr, TExpr* expr) {
    EXPECT_EQ(scr, &e);
    seen.push_back(expr);
    log.push_back("debug " + expr->Name);
  };
  // The raw pointer is kept for the identity check below; root owns the node once it is an
  // argument there.
  TFuncExpr* mul = Call(e, "*", {Call(e, "tag", {C(2)}), C(3)});
  std::unique_ptr<TFuncExpr> root(Call(e, "+", {Call(e, "tag", {C(1)}), mul}));
  // The tree is tag(1) + tag(2) * 3, so 1 + 6 gives 7.
  EXPECT_EQ(root->Eval().AsInteger(), 7);
  // Each call reports itself before its arguments do: + comes before the first TAG, and * before
  // the second. The constants 1, 2 and 3 leave no entry, so four debug lines remain for the four
  // calls.
  EXPECT_EQ(log, (std::vector<std::string>{"debug +", "debug TAG", "eval 1", "debug *", "debug TAG", "eval 2"}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], root.get());
  EXPECT_EQ(seen[2], mul);
}

TEST(RunHooks, OnVarChangeRunsBeforeTheStoreOfWholeVariables) {
  TTessera e;
  TVariable* x = NewVar(e, "x");
  struct Change {
    // heldDuring is read from the item itself while the handler runs. That separates the value
    // still stored from the old value passed as a parameter. Everything is kept as text, since the
    // references need not outlive the handler.
    std::string item, oldval, newval, heldDuring;
    // An empty value and an empty string both give "" as text, so emptiness is recorded
    // separately.
    bool oldEmpty;
  };
  std::vector<Change> changes;
  e.OnVarChange = [&](TTessera* scr, TDataItem* item, const Variant& oldval, const Variant& newval) {
    EXPECT_EQ(scr, &e);
    changes.push_back({item->Name, oldval.AsString(), newval.AsString(), item->Value.AsString(), oldval.IsEmpty()});
  };
  std::unique_ptr<TExpr> first(Call(e, "set", {new TVarExpr(&e, x, At(1, 1)), C(5)}));
  std::unique_ptr<TExpr> second(Call(e, "set", {new TVarExpr(&e, x, At(2, 1)), C(6)}));
  first->Eval();
  second->Eval();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].item, "X");
  EXPECT_TRUE(changes[0].oldEmpty);
  EXPECT_EQ(changes[0].newval, "5");
  EXPECT_EQ(changes[1].oldval, "5");
  EXPECT_EQ(changes[1].heldDuring, "5");  // the value has not changed yet
  EXPECT_EQ(changes[1].newval, "6");
  EXPECT_EQ(x->Value.AsInteger(), 6);

  // Array elements: no handler, the array keeps its type.
  TVariable* a = NewVar(e, "a");
  a->SetValue(IntArray({3}));
  // Cleared after the array has been put in place, so that only the element write below could add
  // an entry.
  changes.clear();
  TArrayExpr element(&e, a, At(3, 1));
  element.AddIndex(C(1));
  element.SetValue(Variant(int32_t(9)));
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(a->DataType, atVAR | atARRAY | atINTEGER);
  EXPECT_EQ(element.Eval().AsInteger(), 9);
}

// ---- assignments ----------------------------------------------------------------------------

TEST(Assignment, TypeMismatchMessages) {
  TTessera e;
  struct {
    // held is the value x has beforehand and assigned the one offered to it. An integer is not
    // replaced by a float, and an array must match in element type but not in size: bounds of 2
    // and 5 are compatible. A variable without a value takes anything.
    Variant held, assigned;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {Variant(int32_t(1)), Variant("s"), "Variable X expects type INTEGER instead of type STRING."},
      {Variant(int32_t(1)), Variant(2.5), "Variable X expects type INTEGER instead of type FLOAT."},
      {Variant(int32_t(1)), Variant(), "Variable X expects type INTEGER instead of type ."},
      {Variant(int32_t(1)), IntArray({2}), "Variable X expects type INTEGER instead of type ARRAY INTEGER."},
      {IntArray({2}), Variant(int32_t(1)), "Variable X expects type ARRAY INTEGER instead of type INTEGER."},
      {IntArray({2}), Variant::CreateArray(std::vector<int32_t>{2}, varOleStr),
       "Variable X expects type ARRAY INTEGER instead of type ARRAY STRING."},
      {Variant("a"), Variant(true), "Variable X expects type STRING instead of type BOOLEAN."},
      {Variant(int32_t(1)), Variant(int32_t(2)), nullptr},
      {IntArray({2}), IntArray({5}), nullptr},
      {Variant(), Variant("anything"), nullptr},
  };
  for (auto& c : cases) {
    // Every case gets a new variable of the same name. The nodes hold the pointer, so the earlier
    // variables called X do not interfere.
    auto* x = new TVariable("x");
    e.AddDataItem(x);
    x->SetValue(c.held);
    int handlerCalls = 0;
    // Installed after the held value has been stored, and replaced in every round because it
    // refers to the counter of that round.
    e.OnVarChange = [&](TTessera*, TDataItem*, const Variant&, const Variant&) { ++handlerCalls; };
    TVarExpr direct(&e, x, At(1, 1));
    std::unique_ptr<TExpr> viaSet(Call(e, "set", {new TVarExpr(&e, x, At(2, 3)), new TConstExpr(c.assigned, At(2, 8))},
                                       At(2, 5)));
    if (c.error) {
      // Setting the variable node directly gives an ERTE without a position. The same refusal
      // inside the set call comes out as an ERuntimeError at the place of that call, 2, 5, and not
      // of its variable argument at 2, 3.
      EXPECT_EQ(RTEOf([&] { direct.SetValue(c.assigned); }), c.error);
      TScriptPos where;
      EXPECT_EQ(RuntimeErrorOf([&] { viaSet->Eval(); }, &where), c.error);
      ExpectPos(where, At(2, 5));
      // Both refused attempts must leave the handler uncalled: the type is checked before the
      // change is announced.
      EXPECT_EQ(handlerCalls, 0);
      EXPECT_EQ(x->DataType, c.held.IsEmpty() ? atVAR | atVOID : V2AT(c.held) | atVAR);
    } else {
      EXPECT_NO_THROW(viaSet->Eval());
      // Only the set call has run in this branch, so one assignment means one event.
      EXPECT_EQ(handlerCalls, 1);
      EXPECT_EQ(x->DataType, V2AT(c.assigned) | atVAR);
    }
  }
}

// ---- arrays --------------------------------------------------------------------------------

struct ArrayFixture : ::testing::Test {
  TTessera e;
  TVariable* a = nullptr;
  void SetUp() override {
    a = NewVar(e, "a");
    a->SetValue(IntArray({1, 2}));  // two by three elements
  }
  // Builds a fresh element node that the caller owns. Indices are added in the order given, the
  // first dimension first, and any number is accepted here; a wrong count shows only when the node
  // is used.
  std::unique_ptr<TArrayExpr> Element(std::initializer_list<int32_t> idx, TScriptPos pos = At(4, 2)) {
    auto node = std::make_unique<TArrayExpr>(&e, a, pos);
    for (int32_t i : idx) node->AddIndex(C(i));
    return node;
  }
};

TEST_F(ArrayFixture, ElementNumbering) {
  struct {
    int32_t x, y, number;
  } cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 2}, {1, 1, 3}, {0, 2, 4}, {1, 2, 5}};
  for (auto& c : cases) {
    auto node = Element({c.x, c.y});
    // The first index runs fastest, so with two elements in the first dimension the number is x +
    // 2 * y: the element 1, 2 gets 1 + 4 = 5.
    EXPECT_EQ(node->GetOffset(a->Value, node->Indices), c.number) << c.x << "," << c.y;
    node->SetValue(Variant(int32_t(10 + c.number)));
    // Reading by flat number checks the store independently of the node; a wrong numbering used
    // for both writing and reading would otherwise cancel out.
    EXPECT_EQ(a->Value.GetElement(size_t(c.number)).AsInteger(), 10 + c.number);
    EXPECT_EQ(node->Eval().AsInteger(), 10 + c.number);
  }
}

TEST_F(ArrayFixture, BadIndexAndDimensionMessages) {
  struct {
    // The backing arrays of these lists live as long as cases, because the lists are initialised
    // in place with braces. Copying a list elsewhere would not extend that life.
    std::initializer_list<int32_t> idx;
    const char* error;
  } cases[] = {
      {{2, 0}, "Array index (2) out of bounds (dimension 1 has bounds [0..1])"},
      {{-1, 0}, "Array index (-1) out of bounds (dimension 1 has bounds [0..1])"},
      {{0, 3}, "Array index (3) out of bounds (dimension 2 has bounds [0..2])"},
      {{1, -1}, "Array index (-1) out of bounds (dimension 2 has bounds [0..2])"},
      {{1}, "Bad number of indices (1 instead of 2)"},
      {{0, 0, 0}, "Bad number of indices (3 instead of 2)"},
  };
  for (auto& c : cases) {
    // With high bounds 1 and 2, index 2 is too large for the first dimension and 3 for the second.
    // Messages count dimensions from 1 while indices start at 0.
    auto node = Element(c.idx, At(6, 3));
    TScriptPos where;
    EXPECT_EQ(RuntimeErrorOf([&] { node->Eval(); }, &where), c.error);
    ExpectPos(where, At(6, 3));
    // Writing must refuse the same indices with the same text. The element node adds its own
    // position, so the error is an ERuntimeError even without a call around it.
    EXPECT_EQ(RuntimeErrorOf([&] { node->SetValue(Variant(int32_t(1))); }, &where), c.error);
    ExpectPos(where, At(6, 3));
  }
  auto ok = Element({0, 0});
  EXPECT_EQ(RuntimeErrorOf([&] { ok->SetValue(Variant("s")); }),
            "Variable A expects type INTEGER instead of type STRING.");
  // The node was built while the array existed. After the clear it must report the undefined
  // variable and not use the earlier bounds.
  a->Clear();
  EXPECT_EQ(RuntimeErrorOf([&] { ok->Eval(); }), "Variable A is not defined.");
}

TEST_F(ArrayFixture, RedimKeepsElements) {
  a->SetValue(IntArray({2}));
  for (int32_t i = 0; i < 3; ++i) {
    auto node = Element({i});
    // Fills the elements with 7, 8 and 9, so that each can be recognised after the resize.
    node->SetValue(Variant(7 + i));
  }
  TVarExpr whole(&e, a, At(1, 1));
  // The argument is the new upper bound, so 4 makes five elements. The first three keep their
  // values and the two added ones read as 0.
  whole.Redim(4);
  ASSERT_EQ(a->Value.HighBound(1), 4);
  std::vector<int32_t> got;
  for (int32_t i = 0; i <= 4; ++i) got.push_back(Element({i})->Eval().AsInteger());
  EXPECT_EQ(got, (std::vector<int32_t>{7, 8, 9, 0, 0}));
  EXPECT_EQ(a->DataType, atVAR | atARRAY | atINTEGER);

  TVariable* u = NewVar(e, "u");
  TVarExpr undefined(&e, u, At(1, 1));
  EXPECT_EQ(RTEOf([&] { undefined.Redim(3); }), "Variable U is not defined.");
}

TEST_F(ArrayFixture, BooleanElementsReadBack) {
  a->SetValue(Variant::CreateArray(std::vector<int32_t>{1, 2}, varBoolean));
  const bool first[6] = {true, false, false, true, true, false};
  for (int round = 0; round < 2; ++round) {
    // Turns the flat number k back into indices for a first dimension of two: k = 5 gives 1, 2.
    for (int32_t k = 0; k < 6; ++k) {
      // The second round writes the opposite of the first, so every element changes once in place.
      // All six are written before any is read, which exposes a write that disturbs a neighbour.
      bool want = round == 0 ? first[k] : !first[k];
      Element({k % 2, k / 2})->SetValue(Variant(want));
    }
    for (int32_t k = 0; k < 6; ++k) {
      bool want = round == 0 ? first[k] : !first[k];
      Variant got = Element({k % 2, k / 2})->Eval();
      EXPECT_EQ(got.VType(), varBoolean);
      EXPECT_EQ(got.AsBoolean(), want) << "round " << round << " element " << k;
    }
  }
}

// ---- signals --------------------------------------------------------------------------------

TEST(Signals, PassThroughNestedCallNodes) {
  for (const char* signal : {"break", "continue", "exit"}) {
    TTessera e;
    int after = 0;
    // Calls to this function follow the signal at each begin level, so a signal swallowed at some
    // level would raise the counter.
    e.AddFunction(new THostFunc("after", atVOID, {}, [&](int, TArgs, Variant&) { ++after; }));
    std::unique_ptr<TExpr> tree(
        Call(e, "begin",
             {Call(e, "begin", {Call(e, "if", {C(true), Call(e, "begin", {Call(e, signal, {}), Call(e, "after", {})})}),
                                Call(e, "after", {})}),
              Call(e, "after", {})}));
    // Set only when the exception type matches the signal of this round; a break that surfaced as
    // EExit would leave it false.
    bool thrown = false;
    try {
      tree->Eval();
    } catch (const EBreak&) {
      thrown = std::string(signal) == "break";
    } catch (const EContinue&) {
      thrown = std::string(signal) == "continue";
    } catch (const EExit&) {
      thrown = std::string(signal) == "exit";
    }
    EXPECT_TRUE(thrown) << signal;
    EXPECT_EQ(after, 0) << signal;
    // The signal must be used up when it surfaces as an exception. Left pending, it could affect
    // the next evaluation on this engine.
    EXPECT_EQ(e.PendingSignal, TSignal::None) << signal;
    // The host-facing Eval of a function object raises it as well.
    EXPECT_ANY_THROW(e.GetFunction(UpperAscii(signal))->Eval(TArgs()));
    EXPECT_EQ(e.PendingSignal, TSignal::None);
  }
}

}  // namespace
}  // namespace tss
