// tssCompLib_test.cpp - function libraries and function components: binding, unbinding,
// the declaration reader, the OnEval hand-over, and destruction in either order.
#include "engine/tssEngineLib.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/tssValues.h"

namespace tss {
namespace {

// A function that counts the living instances, so that frees can be checked.
class TCountedFunc : public TFunction {
 public:
  // The counter belongs to the test and must outlive each function, since the destructor writes to
  // it as well.
  TCountedFunc(std::string_view name, int* alive) : TFunction(name, atINTEGER, {}), alive_(alive) { ++*alive_; }
  ~TCountedFunc() override { --*alive_; }
  // Returns the length of the name, so a script's output shows which functions ran: alpha gives 5,
  // beta 4.
  void Evaluate(int, TArgs, Variant& r) override { r = Variant(int32_t(Name.size())); }

 private:
  int* alive_;
};

// Keeps the names, not the functions: each binding makes new function objects through
// AddFunctions, which is why one library can be bound to several engines in turn.
class TTestLib : public TtssLib {
 public:
  TTestLib(std::vector<std::string> names, int* alive, TComponent* owner = nullptr)
      : TtssLib(owner), names_(std::move(names)), alive_(alive) {}

 protected:
  void AddFunctions() override {
    // An exception from AddF ends the loop, so the names after a refused one are never turned into
    // functions.
    for (auto& n : names_) AddF(new TCountedFunc(n, alive_));
  }

 private:
  std::vector<std::string> names_;
  int* alive_;
};

// Turns the patterns into plain numbers so that a whole list can be compared with ==. Flags stay
// combined in one number: "var string" becomes the single entry atVAR | atSTRING.
std::vector<std::vector<int32_t>> PatternCodes(const std::vector<TTypes*>& patterns) {
  std::vector<std::vector<int32_t>> r;
  for (TTypes* t : patterns) {
    std::vector<int32_t> p;
    for (int i = 0; i < t->Count; ++i) p.push_back(t->GetType(i));
    r.push_back(p);
  }
  return r;
}

std::string RunOutput(TTessera& e, const std::string& text) {
  e.SetText(text);
  // A script that returns false only marks the test as failed; the output is still returned, so
  // the caller's comparison shows how far the run got.
  EXPECT_TRUE(e.Execute()) << text;
  return e.Output;
}

// ---- libraries ------------------------------------------------------------------------

TEST(FunctionLibrary, BindingRegistersUnbindingRemovesAndFrees) {
  TTessera e, other;
  // A copy of the list, not a reference, because it is compared with the engine's list after
  // functions have come and gone.
  const std::vector<TFunction*> before = e.Functions();
  int alive = 0;
  TTestLib lib({"alpha", "beta"}, &alive);
  lib.SetScript(&e);
  EXPECT_EQ(lib.GetScript(), &e);
  ASSERT_EQ(e.Functions().size(), before.size() + 2);
  TFunction* alpha = e.GetFunction("ALPHA");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->Lib, &lib);
  EXPECT_EQ(alpha->Script, &e);
  // New functions go to the end of the list, so the first one bound has the index that was the old
  // size.
  EXPECT_EQ(e.GetFunctionIndex(int(before.size())), alpha);
  EXPECT_EQ(lib.OwnFunctions, (std::vector<TFunction*>{alpha, e.GetFunction("BETA")}));
  // 5 for alpha and 4 for beta.
  EXPECT_EQ(RunOutput(e, "SendLn(alpha + beta)"), "9\r\n");

  lib.SetScript(&other);  // rebinding withdraws from the first engine
  EXPECT_EQ(e.Functions(), before);
  EXPECT_NE(other.GetFunction("BETA"), nullptr);
  // The first pair was freed and a second one made for the other engine; had the first pair been
  // kept, the count would be 4.
  EXPECT_EQ(alive, 2);

  lib.SetScript(nullptr);
  EXPECT_EQ(other.Functions().size(), before.size());
  EXPECT_TRUE(lib.OwnFunctions.empty());
  EXPECT_EQ(alive, 0);
}

TEST(FunctionLibrary, DuplicateNameStopsTheBinding) {
  TTessera e;
  const size_t builtins = e.Functions().size();
  int alive = 0;
  // Names are compared in upper case, so "Begin" meets the builtin BEGIN. It stands in the middle
  // to show what happens to the names before and after it.
  TTestLib lib({"gamma", "Begin", "delta"}, &alive);
  try {
    lib.SetScript(&e);
    ADD_FAILURE() << "bound";
  } catch (const EScriptError&) {
    // This handler stands before the one for Exception, so that an error carrying a script
    // position fails the test even if its text were right.
    ADD_FAILURE() << "a script error";
  } catch (const Exception& err) {
    EXPECT_EQ(err.Message, "A function with this name (\"BEGIN\") is already existing");
  }
  // A failed binding is not rolled back: gamma stays registered and owned by the library until the
  // unbinding below.
  EXPECT_EQ(e.Functions().size(), builtins + 1);
  ASSERT_EQ(lib.OwnFunctions.size(), 1u);
  EXPECT_EQ(lib.OwnFunctions[0], e.GetFunction("GAMMA"));
  EXPECT_EQ(e.GetFunction("DELTA"), nullptr);
  EXPECT_EQ(alive, 1);  // the refused one was released, delta never made
  lib.SetScript(nullptr);
  EXPECT_EQ(e.Functions().size(), builtins);
  EXPECT_EQ(alive, 0);
}

// ---- function components: declarations -----------------------------------------------------

TEST(FunctionComponent, DeclarationsTable) {
  // A pattern list of {{}} means one pattern without parameters, which is not the same as no
  // pattern at all. Several types after one another are combined by OR, so "func integer float"
  // yields atFUNC | atMULT. A declaration without a result type gives atVOID.
  struct {
    const char* text;
    const char* name;
    std::vector<std::vector<int32_t>> patterns;
    int32_t result;
  } cases[] = {
      {"Tick", "Tick", {{}}, atVOID},
      {"Tick : float", "Tick", {{}}, atFLOAT},
      {"Larger(mult, mult) : mult", "Larger", {{atMULT, atMULT}}, atMULT},
      {"Log(all open)", "Log", {{atALL | atOPEN}}, atVOID},
      {"Swap(var all, var all)", "Swap", {{atVAR | atALL, atVAR | atALL}}, atVOID},
      {"Find(string, string), (string, string, integer) : integer",
       "Find",
       {{atSTRING, atSTRING}, {atSTRING, atSTRING, atINTEGER}},
       atINTEGER},
      {"Total(array mult) : float;", "Total", {{atARRAY | atMULT}}, atFLOAT},
      {"Each(func integer float, var array string)", "Each", {{atFUNC | atMULT, atVAR | atARRAY | atSTRING}}, atVOID},
      {"none() : array integer boolean; anything after the semicolon", "none", {{}}, atARRAY | atINTEGER | atBOOLEAN},
      {"Kw(ADD, Void, BOOLEAN) : add", "Kw", {{atADD, atVOID, atBOOLEAN}}, atADD},
  };
  for (auto& c : cases) {
    // No engine is bound here: SetDeclaration reads the text at once and by itself.
    TtssFunc f;
    f.SetDeclaration(c.text);
    EXPECT_EQ(f.Declaration, c.text);
    EXPECT_EQ(f.FuncName, c.name) << c.text;
    EXPECT_EQ(PatternCodes(f.Patterns), c.patterns) << c.text;
    EXPECT_EQ(f.ResultType, c.result) << c.text;
  }
}

TEST(FunctionComponent, DeclarationErrors) {
  // Columns count from 1 and point at the token that did not fit. In "F(integer), integer" the
  // comma at 11 promises another pattern, so the word at 13 should have been a parenthesis. In
  // "F(integer open string)" nothing may follow open, so the error is at 16.
  struct {
    const char* text;
    const char* error;
    int col;  // 0: not checked
  } cases[] = {
      {"(integer)", "Name expected", 1},
      {"12", "Name expected", 1},
      {"F(integer), integer", "\"(\" expected.", 13},
      {"F(integer open string)", "\")\" expected.", 16},
      {"F(integer; string)", "\")\" expected.", 10},
      {"F(foo)", "Name of a type or \")\" expected", 3},
      {"F(var)", "Name of a type or \")\" expected", 6},
      {"F(integer,)", "Name of a type or \")\" expected", 11},
      {"F : foo", "Name of a type or \")\" expected", 5},
  };
  for (auto& c : cases) {
    TtssFunc f;
    // The component's name becomes the file part of the error message, which tells a host with
    // many components which declaration is wrong.
    f.Name = "MyFunc";
    try {
      f.SetDeclaration(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ESyntaxError& err) {
      EXPECT_EQ(err.ErrorText, c.error) << c.text;
      EXPECT_EQ(err.ErrorPos.Line, 1) << c.text;
      if (c.col) {
        EXPECT_EQ(err.ErrorPos.Col, c.col) << c.text;
      }
      const std::string tail = ", file: MyFunc.Declaration]";
      // rfind with a start of 0 can only match at the very beginning, so a result of 0 means that
      // the message starts with this text.
      EXPECT_EQ(err.Message.rfind("Syntaxerror: " + std::string(c.error) + " [line: 1, column: ", 0), 0u)
          << err.Message;
      ASSERT_GE(err.Message.size(), tail.size());
      EXPECT_EQ(err.Message.substr(err.Message.size() - tail.size()), tail) << err.Message;
    }
    // The refused text is stored all the same, so that an editor can show and correct it.
    EXPECT_EQ(f.Declaration, c.text);
  }
}

TEST(FunctionComponent, FailedDeclarationKeepsWhatWasReadBeforeTheError) {
  TtssFunc f;
  f.SetDeclaration("Old(string) : float");
  // Reading stops at foo. The name and the first pattern were complete by then and replace the old
  // ones; the second pattern, begun with boolean, is dropped.
  EXPECT_THROW(f.SetDeclaration("Part(integer, var string), (boolean, foo)"), ESyntaxError);
  EXPECT_EQ(f.Declaration, "Part(integer, var string), (boolean, foo)");
  EXPECT_EQ(f.FuncName, "Part");
  EXPECT_EQ(PatternCodes(f.Patterns), (std::vector<std::vector<int32_t>>{{atINTEGER, atVAR | atSTRING}}));
}

TEST(FunctionComponent, EmptyDeclarationIsAPlainErrorAndChangesNothing) {
  TtssFunc f;
  f.SetDeclaration("Keep(integer) : string");
  try {
    // Unlike a text with a syntax error, an empty one is refused before anything is stored, so the
    // earlier text, name, pattern and result type all remain.
    f.SetDeclaration("");
    ADD_FAILURE() << "accepted";
  } catch (const EScriptError&) {
    ADD_FAILURE() << "a script error";
  } catch (const Exception& err) {
    EXPECT_EQ(err.Message, "Invalid expression for declaration \"\"");
  }
  EXPECT_EQ(f.Declaration, "Keep(integer) : string");
  EXPECT_EQ(f.FuncName, "Keep");
  EXPECT_EQ(PatternCodes(f.Patterns), (std::vector<std::vector<int32_t>>{{atINTEGER}}));
  EXPECT_EQ(f.ResultType, atSTRING);
}

// ---- function components: evaluation --------------------------------------------------------

TEST(FunctionComponent, CallWithoutHandlerOrWithTooManyArguments) {
  // The engine is declared before the component, so the component is destroyed first and withdraws
  // its function from a living engine.
  TTessera e;
  TtssFunc f;
  f.SetDeclaration("Tick");
  f.SetScript(&e);
  ASSERT_NE(e.GetFunction("TICK"), nullptr);
  EXPECT_EQ(e.GetFunction("TICK"), f.FunctionObject);
  struct {
    const char* script;
    const char* error;
    // The column of the function's name, counting the leading blanks: three before Tick give 4,
    // one gives 2.
    int col;
  } cases[] = {
      {"x := 1;\r\n   Tick", "Can't evaluate function TICK. Event OnEval/OnExEval not definied!", 4},
      {"x := 1;\r\n Tick(1)", "Too many arguments for function TICK!", 2},
  };
  for (auto& c : cases) {
    e.SetText(c.script);
    try {
      e.Execute();
      ADD_FAILURE() << "no error";
    } catch (const ERuntimeError& err) {
      EXPECT_EQ(err.ErrorText, c.error);
      EXPECT_EQ(err.ErrorPos.Line, 2);
      EXPECT_EQ(err.ErrorPos.Col, c.col);
    }
  }
}

TEST(FunctionComponent, HandlerReceivesPatternAndArgumentNodes) {
  TTessera e;
  TtssFunc probe, side;
  int sideCalls = 0;
  side.SetDeclaration("Side : integer");
  // Returns 1, 2 and so on, so both the number and the order of the evaluations can be seen in the
  // values.
  side.SetEvalEvent([&](TComponent*, TTessera*, int, TArgList*, Variant& r) { r = Variant(int32_t(++sideCalls)); });
  probe.SetDeclaration("Probe(var all, func integer, integer), (string) : integer");
  std::vector<int> pats;
  probe.SetEvalEvent([&](TComponent* sender, TTessera* scr, int pat, TArgList* args, Variant& result) {
    pats.push_back(pat);
    EXPECT_EQ(sender, &probe);
    EXPECT_EQ(scr, &e);
    // An index outside the list gives a null pointer at either end, so a handler can probe for
    // optional arguments.
    EXPECT_EQ(args->GetArg(-1), nullptr);
    EXPECT_EQ(args->GetArg(args->GetCount()), nullptr);
    // The index follows the order in the declaration: 0 is the pattern with three parameters, 1
    // the one with a string. For 'abc' the result is 100 + 3 = 103.
    if (pat == 1) {
      // A failing ASSERT leaves only this handler, not the test around it, and it compiles here
      // because the lambda returns void.
      ASSERT_EQ(args->GetCount(), 1);
      result = Variant(int32_t(100 + args->GetArg(0)->Eval().AsString().size()));
      return;
    }
    ASSERT_EQ(args->GetCount(), 3);
    // A var parameter arrives as the variable's node, not as its value, which is what makes the
    // assignment further down possible.
    TExpr* target = args->GetArg(0);
    ASSERT_EQ(target->Kind, TExprKind::Var);
    EXPECT_EQ(target->Name, "X");
    EXPECT_EQ(args->GetArg(1)->Kind, TExprKind::Func);
    EXPECT_EQ(sideCalls, 0);  // the func parameter is not evaluated before the handler
    // Each Eval runs Side anew instead of reusing an earlier value, so a becomes 1 and b becomes
    // 2.
    int32_t a = args->GetArg(1)->Eval().AsInteger();
    int32_t b = args->GetArg(1)->Eval().AsInteger();
    EXPECT_EQ(sideCalls, 2);
    EXPECT_EQ(args->GetArg(2)->Kind, TExprKind::Const);
    EXPECT_EQ(args->GetArg(2)->Eval().AsInteger(), 5);
    // Writes 40 + 1 + 2 - 1 = 42 into the script's x. The cast relies on the check of Kind above,
    // as static_cast itself checks nothing.
    static_cast<TVarExpr*>(target)->SetValue(Variant(int32_t(40 + a + b - 1)));
    result = Variant(int32_t(7));
  });
  side.SetScript(&e);
  probe.SetScript(&e);
  EXPECT_EQ(RunOutput(e, "x := 1; r := Probe(x, Side, 5); SendLn(x, ' ', r); SendLn(Probe('abc'))"),
            "42 7\r\n103\r\n");
  // One entry for each call from the script, in order: first the three arguments, then the string.
  EXPECT_EQ(pats, (std::vector<int>{0, 1}));
}

TEST(FunctionComponent, ResultCheckAppliesToTheHandlersValue) {
  TTessera e;
  TtssFunc f;
  f.SetDeclaration("Ratio : float");
  // The handler returns an integer although float is declared. The value is not converted; the
  // call fails with a runtime error instead.
  f.SetEvalEvent([](TComponent*, TTessera*, int, TArgList*, Variant& r) { r = Variant(int32_t(1)); });
  f.SetScript(&e);
  e.SetText("Send(Ratio)");
  try {
    e.Execute();
    ADD_FAILURE() << "no error";
  } catch (const ERuntimeError& err) {
    EXPECT_EQ(err.ErrorText, "Function RATIO returns type INTEGER instead of FLOAT");
  }
}

TEST(FunctionComponent, ChangingOnEvalWhileBoundTakesEffect) {
  TTessera e;
  TtssFunc f;
  f.SetDeclaration("Which : integer");
  f.SetScript(&e);
  // Remembered to show that a new handler neither replaces nor registers the function object
  // again.
  TFunction* object = f.FunctionObject;
  for (int32_t n : {1, 2, 3}) {
    // n is captured by value because the handler is kept beyond this statement; each round must
    // print its own number.
    f.SetEvalEvent([n](TComponent*, TTessera*, int, TArgList*, Variant& r) { r = Variant(n); });
    EXPECT_EQ(RunOutput(e, "Send(Which)"), std::to_string(n));
    EXPECT_EQ(f.FunctionObject, object);
  }
}

TEST(FunctionComponent, ChangingTheDeclarationWhileBoundKeepsTheOldFunction) {
  TTessera e;
  TtssFunc f;
  f.SetEvalEvent([](TComponent*, TTessera*, int, TArgList*, Variant& r) { r = Variant(int32_t(5)); });
  f.SetDeclaration("Old : integer");
  f.SetScript(&e);
  // Changes only the component's own fields. The registered function keeps the name and pattern it
  // was made with, so scripts still call Old without arguments.
  f.SetDeclaration("New(integer) : integer");
  EXPECT_NE(e.GetFunction("OLD"), nullptr);
  EXPECT_EQ(e.GetFunction("NEW"), nullptr);
  EXPECT_EQ(RunOutput(e, "Send(Old)"), "5");
  f.SetScript(&e);  // rebinding applies the new declaration
  // Passing the engine that is already bound is therefore not without effect: it withdraws the old
  // function and makes a new one.
  EXPECT_EQ(e.GetFunction("OLD"), nullptr);
  ASSERT_NE(e.GetFunction("NEW"), nullptr);
  EXPECT_EQ(RunOutput(e, "Send(New(1))"), "5");
  f.SetScript(nullptr);
  EXPECT_EQ(e.GetFunction("NEW"), nullptr);
  EXPECT_EQ(f.FunctionObject, nullptr);
}

TEST(FunctionComponent, NameAlreadyTakenOnBinding) {
  TTessera e;
  const size_t builtins = e.Functions().size();
  TtssFunc f;
  // The lower case does not avoid the clash, since the function would be registered as LENGTH.
  f.SetDeclaration("length(string) : integer");
  try {
    f.SetScript(&e);
    ADD_FAILURE() << "bound";
  } catch (const Exception& err) {
    EXPECT_EQ(err.Message, "A function with this name (\"LENGTH\") is already existing");
  }
  EXPECT_EQ(e.Functions().size(), builtins);
  EXPECT_NE(f.FunctionObject, nullptr);  // kept, unregistered, until the next binding
  // The name still leads to the builtin, which the failed binding did not displace.
  EXPECT_NE(e.GetFunction("LENGTH"), f.FunctionObject);
  f.SetDeclaration("Fresh : integer");
  f.SetScript(&e);  // the unregistered object goes, the builtin stays
  EXPECT_NE(e.GetFunction("LENGTH"), nullptr);
  EXPECT_NE(e.GetFunction("FRESH"), nullptr);
}

// ---- destruction order ------------------------------------------------------------------------

struct TBoundSet {
  int alive = 0;
  // Plain pointers, so that each test chooses its own order of deletion; the struct frees nothing
  // itself.
  TTessera* engine = nullptr;
  TTestLib* lib = nullptr;
  TtssFunc* func = nullptr;

  // All three pointers must be set before this call. The run proves that both components work
  // before anything is destroyed: 5 + 4 + 30 = 39.
  void Bind() {
    lib->SetScript(engine);
    func->SetDeclaration("Fn : integer");
    func->SetEvalEvent([](TComponent*, TTessera*, int, TArgList*, Variant& r) { r = Variant(int32_t(30)); });
    func->SetScript(engine);
    engine->SetText("SendLn(alpha + beta + Fn)");
    EXPECT_TRUE(engine->Execute());
    EXPECT_EQ(engine->Output, "39\r\n");
    EXPECT_EQ(alive, 2);
  }
};

TEST(DestructionOrder, EngineFirst) {
  TBoundSet s;
  s.engine = new TTessera();
  s.lib = new TTestLib({"alpha", "beta"}, &s.alive);
  s.func = new TtssFunc();
  s.Bind();
  // The engine has to release its components as it goes. If they kept their pointers, deleting
  // them below would reach into a dead engine.
  delete s.engine;
  EXPECT_EQ(s.lib->GetScript(), nullptr);
  EXPECT_TRUE(s.lib->OwnFunctions.empty());
  EXPECT_EQ(s.func->GetScript(), nullptr);
  EXPECT_EQ(s.func->FunctionObject, nullptr);
  // The functions are already gone while the library object itself still lives.
  EXPECT_EQ(s.alive, 0);
  delete s.lib;
  delete s.func;
  // Still 0 after the library's own destructor; a function freed twice would have counted down to
  // a negative number.
  EXPECT_EQ(s.alive, 0);
}

TEST(DestructionOrder, ComponentsFirst) {
  TBoundSet s;
  s.engine = new TTessera();
  // Taken before Bind, so that the number of functions can be compared once both components are
  // gone.
  const size_t builtins = s.engine->Functions().size();
  s.lib = new TTestLib({"alpha", "beta"}, &s.alive);
  s.func = new TtssFunc();
  s.Bind();
  delete s.func;
  delete s.lib;
  EXPECT_EQ(s.alive, 0);
  EXPECT_EQ(s.engine->Functions().size(), builtins);
  EXPECT_EQ(s.engine->GetFunction("FN"), nullptr);
  // A further run shows that the engine holds on to nothing that was freed with the components.
  s.engine->SetText("SendLn(1)");
  EXPECT_TRUE(s.engine->Execute());
  delete s.engine;
}

TEST(DestructionOrder, SharedOwnerInBothCreationOrders) {
  // With the engine made first it is freed last, after func and lib have unbound themselves; made
  // last, it is freed first and has to unbind them.
  for (bool engineFirst : {true, false}) {
    // Lives outside the inner block, because the functions still count down while the owner is
    // being destroyed at the block's end.
    int alive = 0;
    {
      auto form = std::make_unique<TComponent>();
      TTessera* engine = nullptr;
      TTestLib* lib = nullptr;
      TtssFunc* func = nullptr;
      // The owner frees its components newest first.
      if (engineFirst) engine = new TTessera(form.get());
      lib = new TTestLib({"alpha", "beta"}, &alive, form.get());
      func = new TtssFunc(form.get());
      if (!engineFirst) engine = new TTessera(form.get());
      lib->SetScript(engine);
      func->SetDeclaration("Fn : integer");
      func->SetScript(engine);
      EXPECT_EQ(alive, 2);
    }
    EXPECT_EQ(alive, 0) << engineFirst;
  }
}

TEST(DestructionOrder, ComponentsOwnedByTheEngine) {
  int alive = 0;
  // The engine is both the owner of the components and the engine they are bound to, so a single
  // delete has to unbind and free them without doing either twice.
  auto* engine = new TTessera();
  auto* lib = new TTestLib({"alpha"}, &alive, engine);
  auto* func = new TtssFunc(engine);
  lib->SetScript(engine);
  func->SetDeclaration("Fn");
  func->SetScript(engine);
  delete engine;  // frees lib and func too
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace tss
