// tssComp_test.cpp - the engine component: function table, globals, host objects and
// output, and the compile-and-execute cycle with error reporting, stopping and chaining.
#include "engine/tssEngine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/tssErrors.h"
#include "engine/tssEngineLib.h"
#include "platform/tssApplication.h"
#include "runtime/tssValues.h"
#include "tssTestHelpers.h"

namespace tss {
namespace {

using namespace tss::test;

// A host object that counts its destructions.
struct TCountedObj : TtssObject {
  // The flag goes into the inherited AutoFree, which decides whether the engine frees the object
  // when a run ends (true) or keeps its handle open across runs (false).
  explicit TCountedObj(int* freed, bool autoFree = false) : freed_(freed) { AutoFree = autoFree; }
  ~TCountedObj() override { ++*freed_; }
  int* freed_;
};

// Lets one expression check both the exception type and its text. An exception that is neither E
// nor derived from it is not caught here and fails the calling test.
template <class E>
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& err) {
    return err.Message;
  }
  // ADD_FAILURE records the failure without leaving the function, so the empty string below is
  // returned and the caller's comparison still runs.
  ADD_FAILURE() << "nothing raised";
  return {};
}

// A file in the temporary directory, removed at the end of the test.
class TTempFile {
 public:
  // The process id in the name keeps test processes that run at the same time from writing or
  // removing each other's files.
  TTempFile(const std::string& name, const std::string& text)
      : path_((std::filesystem::temp_directory_path() /
               ("tss_comp_" + std::to_string(getpid()) + "_" + name))
                  .string()) {
    // Binary mode keeps the line ends exactly as the test wrote them. The stream is a temporary,
    // so it is flushed and closed at the end of this statement, before a script can open the file.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TTempFile() { std::filesystem::remove(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// ---- function table -------------------------------------------------------------------

TEST(FunctionTable, DuplicateNamesAndLookups) {
  TTessera e;
  // Taken before anything is added, so the test does not depend on how many built-ins there are.
  // It also serves as the index of the first function added later.
  const size_t builtins = e.Functions().size();
  auto* dup = new THostFunc("begin", atVOID, {}, nullptr);
  EXPECT_EQ(MessageOf<Exception>([&] { e.AddFunction(dup); }),
            "A function with this name (\"BEGIN\") is already existing");
  EXPECT_EQ(e.Functions().size(), builtins);
  // A refused function must not be left pointing at the engine; Script is set only when the
  // function is accepted, as the check on own below shows.
  EXPECT_EQ(dup->Script, nullptr);
  delete dup;  // refused: still the caller's

  EXPECT_NE(e.GetFunction("BEGIN"), nullptr);
  EXPECT_EQ(e.GetFunction("Begin"), nullptr);  // callers pass upper-case names
  // An index outside the table gives null at both ends, unlike GetGlobalIndex and GetVarIndex,
  // which raise EListError.
  EXPECT_EQ(e.GetFunctionIndex(-1), nullptr);
  EXPECT_EQ(e.GetFunctionIndex(int(builtins)), nullptr);

  // This one lives on the stack and was never added, so DeleteFunction must report false and must
  // not free it.
  THostFunc stranger("stranger", atVOID, {}, nullptr);
  EXPECT_FALSE(e.DeleteFunction(&stranger));
  EXPECT_EQ(e.Functions().size(), builtins);

  auto* own = new THostFunc("own", atINTEGER, {}, [](int, TArgs, Variant& r) { r = Variant(int32_t(4)); });
  EXPECT_EQ(e.AddFunction(own), own);
  EXPECT_EQ(own->Script, &e);
  EXPECT_EQ(e.GetFunctionIndex(int(builtins)), own);
  // DeleteFunction only takes the function out of the table and does not destroy it. That is why
  // own can still be passed in again below, first to be refused and then to be added.
  EXPECT_TRUE(e.DeleteFunction(own));
  EXPECT_EQ(e.GetFunction("OWN"), nullptr);
  EXPECT_FALSE(e.DeleteFunction(own));
  e.AddFunction(own);  // can be added again; the engine frees it at its end
  e.SetText("SendLn(own)");
  EXPECT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, "4\r\n");
}

TEST(FunctionTable, AReplacedOperatorOrStatementServesTheNextCompile) {
  TTessera e;
  e.SetText("a := 5;\r\nSendLn(a * 3)");
  ASSERT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, "15\r\n");
  // The operator is an ordinary table entry under its symbol, so it can be looked up and replaced
  // like a named function.
  TFunction* times = e.GetFunction("*");
  ASSERT_NE(times, nullptr);
  ASSERT_TRUE(e.DeleteFunction(times));
  // Removal comes first, then disposal: the table must no longer hold the pointer when the object
  // goes.
  e.DisposeFunction(times);
  // The replacement ignores its arguments, so -1 instead of 15 can only come from the new entry
  // having been picked up by the next compile.
  e.AddFunction(new THostFunc("*", atINTEGER, {atINTEGER, atINTEGER},
                              [](int, TArgs, Variant& r) { r = Variant(int32_t(-1)); }));
  e.SetText("a := 5;\r\nSendLn(a * 3)");
  ASSERT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, "-1\r\n");
  // An assignment compiles into a call of SET. With SET gone, even "a := 5" fails, and the error
  // stands at column 3, where the := is.
  TFunction* set = e.GetFunction("SET");
  ASSERT_TRUE(e.DeleteFunction(set));
  e.DisposeFunction(set);
  e.SetText("a := 5");
  EXPECT_EQ(MessageOf<ESyntaxError>([&] { e.Execute(); }),
            "Syntaxerror: Function SET is not defined [line: 1, column: 3]");
}

// Removing functions in any order keeps every other one found, however their names
// collided in the index.
TEST(FunctionTable, LookupsSurviveRemovalsInAnyOrder) {
  TTessera e;
  std::vector<TFunction*> added;
  for (int i = 0; i < 300; ++i)
    added.push_back(e.AddFunction(new THostFunc("F" + std::to_string(i), atVOID, {}, nullptr)));
  // Every third function goes, 100 of the 300, so gaps are spread over the whole range of names
  // instead of lying at one end.
  for (int i = 0; i < 300; i += 3) {
    ASSERT_TRUE(e.DeleteFunction(added[size_t(i)]));
    delete added[size_t(i)];
  }
  // Checks both sides: a removed name gives null, and a kept name gives the very object that was
  // added, not merely some function.
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ(e.GetFunction("F" + std::to_string(i)), i % 3 == 0 ? nullptr : added[size_t(i)]) << i;
  EXPECT_NE(e.GetFunction("SET"), nullptr);
  e.SetText("F1");
  EXPECT_TRUE(e.Execute());
}

// ---- globals and data items --------------------------------------------------------------

TEST(Globals, SetFindDelete) {
  // Names are matched without regard to case: the global is set as "x" and found as "X". The error
  // text at the end still quotes the name as the caller wrote it.
  TTessera e;
  e.SetGlobal("x", Variant(int32_t(5)));
  TDataItem* g = e.GetGlobal("X");
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->IsGlobal);
  EXPECT_EQ(g->Value.AsInteger(), 5);
  EXPECT_EQ(e.GetGlobalIndex(0), g);
  EXPECT_THROW(e.GetGlobalIndex(1), EListError);
  e.DeleteGlobal("x");
  EXPECT_EQ(e.GetGlobal("X"), nullptr);
  EXPECT_EQ(MessageOf<Exception>([&] { e.DeleteGlobal("x"); }), "No Variable defined with this name: \"x\"");
}

TEST(Globals, ManyVariablesAndGlobalsResolveAcrossRecompiles) {
  TTessera e;
  // The values start at 1000 so that a global mistaken for a script variable, or for its
  // neighbour, changes the sum. The first sum is 0 + 299 + 150 + 1049 + 1007 = 2505.
  for (int i = 0; i < 50; ++i) e.SetGlobal("g" + std::to_string(i), Variant(int32_t(1000 + i)));
  std::string text;
  for (int i = 0; i < 300; ++i) text += "v" + std::to_string(i) + " := " + std::to_string(i) + ";\r\n";
  e.SetText(text + "SendLn(v0 + v299 + V150 + g49 + G7)");
  ASSERT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, std::to_string(0 + 299 + 150 + 1049 + 1007) + "\r\n");
  // Globals removed and added between compiles move the others in the list.
  e.DeleteGlobal("g0");
  // With g0 and g10 gone, g49 sits at another position than in the first compile, so a position
  // remembered from then would read the wrong item. The second sum is 0 + 299 + 150 + 1049 + 7 + 1
  // = 1506.
  e.DeleteGlobal("g10");
  e.SetGlobal("g7", Variant(int32_t(7)));
  e.SetGlobal("late", Variant(int32_t(1)));
  e.SetText(text + "SendLn(v0 + v299 + V150 + g49 + G7 + late)");
  ASSERT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, std::to_string(0 + 299 + 150 + 1049 + 7 + 1) + "\r\n");
}

TEST(Globals, ANullTextIsTheEmptyString) {
  TTessera e;
  // The cast gives the null the type of a C string, so the call takes the text route. The stored
  // value must be a real empty string, not an unset value, for all three ways of setting.
  e.SetGlobal("n", static_cast<const char*>(nullptr));
  e.SetGlobalConst("k", static_cast<const char*>(nullptr));
  e.SetVar("v", static_cast<const char*>(nullptr));
  EXPECT_TRUE(e.GetGlobal("n")->Value.IsString());
  EXPECT_EQ(e.GetGlobal("n")->Value.AsString(), "");
  e.SetText("Send('[', n, k, ']', Length(n))");
  ASSERT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, "[]0");
}

TEST(Globals, ConstantStaysConstantWhenOverwritten) {
  TTessera e;
  // The first call for a name fixes whether the item is a constant or a variable; a later call of
  // either kind replaces only the value and its type. Both directions are tried, and the count of
  // one shows that no second item is made under a different spelling.
  e.SetGlobalConst("Limit", Variant(int32_t(1)));
  e.SetGlobal("LIMIT", Variant("two"));
  TDataItem* k = e.GetGlobal("limit");
  ASSERT_NE(k, nullptr);
  EXPECT_NE(dynamic_cast<TConstant*>(k), nullptr);
  EXPECT_EQ(k->Value.AsString(), "two");
  EXPECT_EQ(k->DataType, atSTRING);  // no VAR: a constant
  EXPECT_EQ(e.Globals.size(), 1u);

  e.SetGlobal("v", Variant(int32_t(1)));
  e.SetGlobalConst("V", Variant(int32_t(2)));
  EXPECT_NE(dynamic_cast<TVariable*>(e.GetGlobal("v")), nullptr);
  EXPECT_EQ(e.GetGlobal("v")->Value.AsInteger(), 2);
}

TEST(Globals, ChangesMarkTheScriptForRecompilation) {
  TTessera e;
  // The script uses no globals, so the test shows that a change asks for a new compile whether or
  // not the text refers to the changed item.
  e.SetText("SendLn(1)");
  ASSERT_TRUE(e.Compile());
  // The order matters: "a" has to exist when its deletion is reached, since deleting an unknown
  // name raises an error.
  std::vector<std::function<void()>> changes = {
      [&] { e.SetGlobal("a", Variant(int32_t(1))); }, [&] { e.SetGlobalConst("b", Variant(int32_t(1))); },
      [&] { e.DeleteGlobal("a"); }, [&] { e.DeleteGlobals(); }};
  for (auto& change : changes) {
    // Compiling again before each change sets Compiled back to true, so the check after the change
    // tests that change alone.
    ASSERT_TRUE(e.Compile());
    change();
    EXPECT_FALSE(e.Compiled);
  }
}

TEST(Globals, HostVariablesAndCasts) {
  TTessera e;
  // Narrower host types are widened when stored: a Smallint becomes an Integer here, and a
  // Currency becomes a Double below. SetVar also makes an item that is not a global and has its
  // own index list.
  e.SetVar("hv", Variant::Smallint(3));
  TDataItem* v = e.GetVar("HV");
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(v->IsGlobal);
  EXPECT_EQ(v->Value.VType(), varInteger);
  EXPECT_EQ(e.GetVarIndex(0), v);
  EXPECT_THROW(e.GetVarIndex(1), EListError);
  e.SetGlobal("cur", Variant::Currency(2.5));
  EXPECT_EQ(e.GetGlobal("cur")->Value.VType(), varDouble);
}

TEST(Globals, HostVariableLifetime) {
  TTessera e;
  e.SetText("Send(Type(hv)); setnow; Send(' ', hv)");
  // The handler sets hv in the middle of the run, between the two Sends. The first Send sees the
  // variable unset and prints 33 for its type; the second sees the new value, giving "33 now".
  e.AddFunction(new THostFunc("setnow", atVOID, {}, [&e](int, TArgs, Variant&) { e.SetVar("hv", Variant("now")); }));
  ASSERT_TRUE(e.Compile());
  e.SetVar("hv", Variant(int32_t(5)));  // cleared when the run starts
  EXPECT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, "33 now");
}

TEST(Globals, DeletingDuringARunChangesNothing) {
  // Declared outside the loop below, so it outlives the engine it gets attached to.
  TtssFunc wipeFunc;  // an OnEval handler of a function component
  wipeFunc.SetDeclaration("wipe2");
  wipeFunc.SetEvalEvent([](TComponent*, TTessera* scr, int, TArgList*, Variant&) {
    scr->DeleteGlobals();
    scr->DeleteGlobal("G");
  });
  // Three ways in which host code gets control during a run: the event of a function component, a
  // host function and the debug handler. Deletion has to be ignored in all of them, because the
  // running tree still refers to the globals.
  std::vector<std::function<void(TTessera&)>> installers = {
      [&](TTessera& e) {
        wipeFunc.SetScript(&e);
        e.SetText("wipe2; SendLn(g)");
      },
      [](TTessera& e) {
        e.AddFunction(new THostFunc("wipe", atVOID, {}, [&e](int, TArgs, Variant&) {
          e.DeleteGlobals();
          e.DeleteGlobal("g");
          e.DeleteGlobal("nosuch");  // no error either
        }));
        e.SetText("wipe; SendLn(g)");
      },
      [](TTessera& e) {
        e.OnDebug = [](TTessera* scr, TExpr*) {
          scr->DeleteGlobals();
          scr->DeleteGlobal("g");
        };
        e.SetText("SendLn(g); SendLn(g + 1)");
      },
  };
  for (auto& install : installers) {
    TTessera e;
    e.SetGlobal("g", Variant(int32_t(1)));
    install(e);
    EXPECT_TRUE(e.Execute());
    EXPECT_NE(e.GetGlobal("G"), nullptr);
    // Only the first line is compared because the scripts differ: the debug case prints a second
    // line, 2, and the other two print just the 1.
    EXPECT_EQ(e.Output.substr(0, 3), "1\r\n");
    // Outside a run these calls would clear Compiled. It stays true here, which shows that they
    // were skipped entirely.
    EXPECT_TRUE(e.Compiled);
  }
}

// ---- host objects and output ----------------------------------------------------------------

TEST(HostObjects, HandlesAreReusedLowestFirst) {
  TTessera e;
  int freed = 0;
  EXPECT_EQ(e.NewObj(new TCountedObj(&freed)), 0);
  EXPECT_EQ(e.NewObj(new TCountedObj(&freed)), 1);
  EXPECT_EQ(e.NewObj(new TCountedObj(&freed)), 2);
  e.FreeObj(1);
  EXPECT_EQ(freed, 1);
  // Handles 0 and 2 are still open, so the new object must get the gap at 1 and not 3.
  auto* d = new TCountedObj(&freed);
  EXPECT_EQ(e.NewObj(d), 1);
  EXPECT_EQ(e.GetObj(1), d);
  e.FreeObj(1);
  e.FreeObj(1);  // an empty slot stays empty
  EXPECT_EQ(freed, 2);
  // GetObj tells two failures apart: slot 1 exists but is empty, while 3 and -1 lie outside the
  // list. FreeObj accepts the empty slot silently and raises EListError for the outside ones.
  EXPECT_EQ(MessageOf<ERTE>([&] { e.GetObj(1); }), "Handle Closed.");
  EXPECT_EQ(MessageOf<ERTE>([&] { e.GetObj(3); }), "Invalid Handle.");
  EXPECT_EQ(MessageOf<ERTE>([&] { e.GetObj(-1); }), "Invalid Handle.");
  EXPECT_THROW(e.FreeObj(3), EListError);
  EXPECT_THROW(e.FreeObj(-1), EListError);
  EXPECT_EQ(freed, 2);
}

TEST(HostObjects, InvalidHandleInAScriptIsPositioned) {
  TTessera e;
  e.AddFunction(new THostFunc("peek", atVOID, {atINTEGER}, [&e](int, TArgs a, Variant&) {
    e.GetObj(a[0]->Eval().AsInteger());
  }));
  e.SetText("x := 1;\r\n  peek(4)");
  try {
    e.Execute();
    ADD_FAILURE() << "no error";
  } catch (const ERuntimeError& err) {
    EXPECT_EQ(err.ErrorText, "Invalid Handle.");
    EXPECT_EQ(err.ErrorPos.Line, 2);
    EXPECT_EQ(err.ErrorPos.Col, 3);
  }
}

TEST(Output, SendAndSendLnBytes) {
  TTessera e;
  e.SendLn("a");
  e.Send("b");
  // The literal is split before the b because b is a hex digit: written together, "\x0ab" would be
  // read as one longer escape.
  EXPECT_EQ(e.Output, std::string("a\x0d\x0a" "b"));
}

// ---- compile and execute ---------------------------------------------------------------------

TEST(Cycle, EmptyTextRunsWithoutOutput) {
  TTessera e;
  e.SetText("");
  EXPECT_TRUE(e.Execute());
  EXPECT_TRUE(e.Output.empty());
  // An empty text still yields a tree, a SCRIPT root without arguments. A failed compile leaves
  // Tree null instead, so the two cases can be told apart.
  ASSERT_NE(e.Tree, nullptr);
  EXPECT_EQ(e.Tree->Name, "SCRIPT");
  EXPECT_TRUE(e.Tree->Args.empty());
}

TEST(Cycle, ErrorBoxInsteadOfExceptions) {
  struct {
    const char* text;
    bool syntax;
  } cases[] = {{"x := ;", true}, {"x := 1;\r\nx := 'a'", false}};
  for (auto& c : cases) {
    // The message the box must show: that of the exception raised with Exceptions set.
    std::string expected;
    {
      // A separate engine with Exceptions left at its default supplies the expected text, so the
      // test need not repeat the wording of the messages.
      TTessera probe;
      probe.SetText(c.text);
      try {
        probe.Execute();
      } catch (const EScriptError& err) {
        expected = err.Message;
      }
      ASSERT_FALSE(expected.empty()) << c.text;
    }
    TTessera e;
    e.Exceptions = false;
    std::vector<std::pair<std::string, std::string>> boxes;
    e.OnErrorBox = [&](const std::string& text, const std::string& caption) { boxes.emplace_back(text, caption); };
    e.SetText(c.text);
    if (c.syntax) {
      EXPECT_FALSE(e.Compile());
      EXPECT_EQ(e.Tree, nullptr);
      ASSERT_EQ(boxes.size(), 1u);
      // Execute compiles again (one more box) and then finds no tree.
      boxes.clear();
      try {
        e.Execute();
        ADD_FAILURE() << "no error";
      } catch (const EScriptError&) {
        ADD_FAILURE() << "a script error reached the host";
      } catch (const Exception& err) {
        EXPECT_EQ(err.Message, "Script isn't compiled!");
      }
      EXPECT_EQ(boxes.size(), 1u);
    } else {
      // With Exceptions off, an error in the running script becomes a false result and one box.
      // The syntax case above ends in a plain Exception, since there is no tree to run.
      EXPECT_FALSE(e.Execute());
      ASSERT_EQ(boxes.size(), 1u);
    }
    EXPECT_EQ(boxes[0].first, expected);
    EXPECT_EQ(boxes[0].second, Application().Title);
    EXPECT_FALSE(e.Running);
  }
}

TEST(Cycle, TwoRunsClearScriptVariablesKeepGlobalsFreeAutoFreeObjects) {
  TTessera e;
  int freed = 0;
  e.AddFunction(new THostFunc("makeobj", atINTEGER, {}, [&](int, TArgs, Variant& r) {
    r = Variant(int32_t(e.NewObj(new TCountedObj(&freed, true))));
  }));
  e.AddFunction(new THostFunc("keepobj", atINTEGER, {}, [&](int, TArgs, Variant& r) {
    r = Variant(int32_t(e.NewObj(new TCountedObj(&freed, false))));
  }));
  e.SetGlobal("g", Variant(int32_t(0)));
  // Type(v) comes before the assignment to v, so a second 33 proves that v was cleared between the
  // runs. The global g is not cleared and counts 1, then 2.
  e.SetText("SendLn(Type(v)); v := 5; g := g + 1; h := makeobj; k := keepobj");
  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(e.Execute()) << run;
    EXPECT_EQ(e.Output, "33\r\n") << run;
    EXPECT_EQ(e.GetGlobal("g")->Value.AsInteger(), run);
    EXPECT_EQ(freed, run);
    // Script variables keep their values after the run until the next one starts, so the handles
    // can be read here. The AutoFree object is already gone by then.
    int h = e.GetVar("h")->Value.AsInteger();
    int k = e.GetVar("k")->Value.AsInteger();
    EXPECT_EQ(MessageOf<ERTE>([&] { e.GetObj(h); }), "Handle Closed.");
    EXPECT_NE(e.GetObj(k), nullptr);
  }
  // Run 1 hands out slots 0 and 1 and frees 0 at its end. Run 2 takes 0 again and then 2, because
  // 1 is still held, so the list has three slots.
  EXPECT_EQ(e.Objects.size(), 3u);  // slot 0 reused by makeobj in run 2
}

TEST(Cycle, StopWhileIdleHasNoEffect) {
  TTessera e;
  e.Stop();
  // A request made while nothing runs must not be kept, or the next Execute would end at once
  // instead of printing 123.
  EXPECT_FALSE(e.StopRequested);
  e.SetText("for i := 1 to 3 do Send(i)");
  EXPECT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, "123");
}

TEST(Cycle, StopFromAnotherThreadEndsALongLoop) {
  TTessera e;
  // Blocking turns off the message pump, so the stop can come only from the other thread.
  e.Blocking = true;
  e.SetText("x := 0;\r\nwhile true do x := x + 1");
  // Both flags are atomic because one thread writes them while the other reads them.
  std::atomic<bool> done{false}, counting{false};
  e.OnVarChange = [&counting](TTessera*, TDataItem*, const Variant&, const Variant& v) {
    if (v.AsInteger() > 0) counting = true;
  };
  std::thread watchdog([&] {
    // Wait until the loop is under way (generously bounded), then ask it to stop.
    for (int i = 0; i < 30000 && !counting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asks again and again until Execute has returned, so the test does not hang on a single
    // request.
    while (!done) {
      e.Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string text;
  try {
    e.Execute();
  } catch (const ERuntimeError& err) {
    text = err.ErrorText;
    EXPECT_EQ(err.ErrorPos.Line, 2);
  }
  // Must come before the join: the watchdog loops until it sees this flag, and the join would
  // otherwise never return.
  done = true;
  watchdog.join();
  EXPECT_EQ(text, "Script stopped.");
  EXPECT_FALSE(e.Running);
  EXPECT_GT(e.GetVar("x")->Value.AsInteger(), 0);
  // The engine can be used again at once; the request was cleared.
  e.SetText("Send('again')");
  EXPECT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, "again");
}

TEST(Cycle, MessagePumpRunsAfterCallsUnlessBlocking) {
  for (bool blocking : {false, true}) {
    TTessera e;
    e.Blocking = blocking;
    int pumped = 0;
    Application().SetProcessMessages([&] {
      // A user action handled between calls may stop the run.
      if (++pumped == 50) e.Stop();
    });
    e.SetText("i := 0;\r\nwhile i < 100 do i := i + 1");
    if (blocking) {
      EXPECT_TRUE(e.Execute());
      EXPECT_EQ(pumped, 0);
      EXPECT_EQ(e.GetVar("i")->Value.AsInteger(), 100);
    } else {
      try {
        e.Execute();
        ADD_FAILURE() << "not stopped";
      } catch (const ERuntimeError& err) {
        EXPECT_EQ(err.ErrorText, "Script stopped.");
        EXPECT_EQ(err.ErrorPos.Line, 2);
      }
      EXPECT_EQ(pumped, 50);
      EXPECT_LT(e.GetVar("i")->Value.AsInteger(), 100);
    }
    // The handler holds references to pumped and e, which end with this loop round, so it has to
    // be taken out first. The script error is caught above, so this line is still reached after a
    // stop.
    Application().SetProcessMessages(nullptr);
  }
}

TEST(Cycle, ExecuteFromInsideARunReturnsFalse) {
  TTessera e;
  std::vector<bool> inner;
  e.AddFunction(new THostFunc("reenter", atVOID, {}, [&](int, TArgs, Variant&) {
    // Both inner calls must be refused without touching the outer run. A new run starts with an
    // empty Output, so "ab" shows that the text sent before the inner Execute was not lost.
    inner.push_back(e.Execute());
    inner.push_back(e.Compile());
  }));
  e.SetText("Send('a'); reenter; Send('b')");
  EXPECT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, "ab");
  EXPECT_EQ(inner, (std::vector<bool>{false, false}));
}

TEST(Cycle, ModeChangeAfterCompileRunsTheOldTree) {
  TTessera e;
  e.SetText("Send('n')");
  ASSERT_TRUE(e.Compile());
  // Changing Mode does not clear Compiled, so Execute keeps the tree it has. SetText below is what
  // forces a compile, and the new mode is read then.
  e.Mode = TTokenizerMode::tmHtmlASP;
  EXPECT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, "n");
  e.SetText("Send('n')");  // now the new mode applies: the whole text is HTML, which
  EXPECT_TRUE(e.Execute());  // ends with the line end the tokenizer appends
  EXPECT_EQ(e.Output, "Send('n')\r\n");
}

TEST(Cycle, IncludePathGetsATrailingSeparator) {
  struct {
    const char* value;
    const char* stored;
  } cases[] = {{"inc", "inc/"}, {"inc/", "inc/"}, {"inc\\", "inc\\"}, {"", "/"}, {"/a/b", "/a/b/"}};
  TTessera e;
  EXPECT_EQ(e.IncludePath, "");
  for (auto& c : cases) {
    e.SetIncludePath(c.value);
    EXPECT_EQ(e.IncludePath, c.stored) << c.value;
  }
}

TEST(Cycle, HostCanLookUpTheErrorLineAfterTheRun) {
  TTessera e;
  e.SetText("x := 1;\r\ny := x + 'two';\r\nz := 3");
  try {
    e.Execute();
    ADD_FAILURE() << "no error";
  } catch (const ERuntimeError& err) {
    EXPECT_EQ(GetErrorLine(err.ErrorPos), "y := x + 'two';");
  }
}

TEST(Cycle, NestedEngineKeepsTheOuterEnginesSourceNames) {
  TTempFile chained("inner.tss", "Send('inner');\n");
  TTessera outer, inner;
  inner.SetText("call('" + chained.Path() + "')");
  outer.AddFunction(new THostFunc("runinner", atVOID, {}, [&](int, TArgs, Variant&) {
    EXPECT_TRUE(inner.Execute());
  }));
  outer.SetText("runinner;\r\nx := 1;\r\nx := 'a'");
  try {
    outer.Execute();
    ADD_FAILURE() << "no error";
  } catch (const ERuntimeError& err) {
    EXPECT_EQ(err.Message, "Runtimeerror: Variable X expects type INTEGER instead of type STRING. [line: 3, column: 3]");
    EXPECT_EQ(GetErrorLine(err.ErrorPos), "x := 'a'");
  }
  EXPECT_EQ(inner.Output, "inner");
}

// The error that engine B raised inside a host function of engine A: its line comes from
// B's text, after B's end gave A its registry back and after A and B compiled again.
TEST(Cycle, NestedEngineErrorsKeepTheirOwnLines) {
  TTessera outer, inner;
  std::string lineInside;
  std::exception_ptr caught;
  outer.AddFunction(new THostFunc("runinner", atVOID, {}, [&](int, TArgs, Variant&) {
    inner.SetText("a := 1;\r\nb := (a + ;\r\nc := 3");
    try {
      inner.Execute();
    } catch (const ESyntaxError& err) {
      lineInside = GetErrorLine(err);
      caught = std::current_exception();
    }
  }));
  outer.SetText("x := 1;\r\nrunInner;\r\ny := 2");
  ASSERT_TRUE(outer.Execute());
  EXPECT_EQ(lineInside, "b := (a + ;");
  outer.SetText("other := 1;\r\nother := 2");
  ASSERT_TRUE(outer.Execute());
  inner.SetText("q := 1");
  ASSERT_TRUE(inner.Execute());
  ASSERT_TRUE(caught);
  try {
    std::rethrow_exception(caught);
  } catch (const ESyntaxError& err) {
    EXPECT_EQ(err.ErrorPos.Line, 2);
    EXPECT_EQ(GetErrorLine(err), "b := (a + ;");
    EXPECT_EQ(GetErrorString(err), "b := (a + @ERR@;");
  }
}

// An error of B that nobody catches reaches A's host as B raised it: one position, B's.
TEST(Cycle, NestedEngineErrorPassesThroughTheOuterEngineUnchanged) {
  const struct {
    const char* innerText;
    const char* message;
    const char* line;
  } cases[] = {
      {"a := 1;\r\nb := (;", "Syntaxerror: Expression expected. [line: 2, column: 7]", "b := (;"},
      {"a := 1;\r\nb := a + 'x';", "Runtimeerror: The arguments don't fit to a parameter pattern:\n\r"
       "Arguments: (VAR INTEGER, STRING)\n\rParameter patterns:\n\r(INTEGER/FLOAT, INTEGER/FLOAT)\n\r"
       "(STRING, STRING)\n\rFunction: + [line: 2, column: 8]", "b := a + 'x';"},
  };
  for (const auto& c : cases) {
    TTessera outer, inner;
    outer.AddFunction(new THostFunc("runinner", atVOID, {}, [&](int, TArgs, Variant&) {
      inner.SetText(c.innerText);
      inner.Execute();
    }));
    outer.SetText("x := 1;\r\n\r\n  runinner;");
    try {
      outer.Execute();
      ADD_FAILURE() << c.innerText << ": no error";
    } catch (const EScriptError& err) {
      EXPECT_EQ(err.Message, c.message);
      EXPECT_EQ(err.ErrorPos.Line, 2) << c.innerText;
      EXPECT_EQ(GetErrorLine(err), c.line);
    }
  }
}

// ---- chaining ----------------------------------------------------------------------------------

TEST(Chaining, OutputOfBothScriptsAndExitInTheSecond) {
  TTempFile second("second.tss", "SendLn('second ', g);\nexit;\nSendLn('never')\n");
  TTessera e;
  e.SetGlobal("g", Variant(int32_t(7)));
  // A call does not return: the chained script takes the place of the caller, so the last SendLn
  // never runs. Globals and the output so far carry over, and exit in the second script ends the
  // whole run.
  e.SetText("SendLn('first'); call('" + second.Path() + "'); SendLn('not reached')");
  EXPECT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, "first\r\nsecond 7\r\n");
  EXPECT_EQ(e.CurrentFile, second.Path());
}

TEST(Chaining, ErrorInTheChainedFileNamesTheFile) {
  TTempFile second("broken.tss", "SendLn('x');\ny := 1;\ny := y + 'a'\n");
  TTessera e;
  e.SetText("SendLn('first'); call('" + second.Path() + "')");
  try {
    e.Execute();
    ADD_FAILURE() << "no error";
  } catch (const ERuntimeError& err) {
    EXPECT_EQ(err.ErrorPos.Line, 3);
    const std::string tail = ", file: " + second.Path() + "]";
    // The message is checked in pieces, as start, line and end, because the path changes with each
    // process. A search with rfind from position 0 can match only at the very start.
    EXPECT_EQ(err.Message.rfind("Runtimeerror: The arguments don't fit to a parameter pattern:", 0), 0u)
        << err.Message;
    ASSERT_GE(err.Message.size(), tail.size());
    EXPECT_EQ(err.Message.substr(err.Message.size() - tail.size()), tail) << err.Message;
    EXPECT_NE(err.Message.find("[line: 3, column: "), std::string::npos) << err.Message;
  }
  // Output sent before the error is kept, from the first script as well as the chained one.
  EXPECT_EQ(e.Output, "first\r\nx\r\n");
}

TEST(Chaining, TheNameIsUsedExactlyAsGiven) {
  TTempFile withExt("plain.tss", "Send('loaded')\n");
  // Cuts off the four characters of ".tss". The file exists only with the extension, so the
  // shortened name has to fail.
  const std::string withoutExt = withExt.Path().substr(0, withExt.Path().size() - 4);
  TTessera e;
  e.SetIncludePath(std::filesystem::temp_directory_path().string());
  e.SetText("call('" + withoutExt + "')");  // no extension is added
  EXPECT_THROW(e.Execute(), ERuntimeError);
  e.SetText("call('" + withExt.Path() + "')");
  EXPECT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, "loaded");
}

TEST(Chaining, MissingFileIsARunTimeErrorAtTheCallEvenWithoutExceptions) {
  TTessera e;
  // With Exceptions off, an error in the script would normally go to the box. A chained file that
  // cannot be opened is raised to the host all the same, and no box appears.
  e.Exceptions = false;
  int boxes = 0;
  e.OnErrorBox = [&](const std::string&, const std::string&) { ++boxes; };
  const std::string missing =
      (std::filesystem::temp_directory_path() / ("tss_comp_missing_" + std::to_string(getpid()))).string();
  e.SetText("Send('a');\r\n  call('" + missing + "')");
  try {
    e.Execute();
    ADD_FAILURE() << "no error";
  } catch (const ERuntimeError& err) {
    EXPECT_EQ(err.ErrorPos.Line, 2);
    EXPECT_EQ(err.ErrorPos.Col, 3);
    EXPECT_FALSE(err.ErrorText.empty());
  }
  EXPECT_EQ(boxes, 0);
  EXPECT_EQ(e.Output, "a");
  EXPECT_FALSE(e.Running);
  // The failed load leaves the first script in place: the current file is still the main text and
  // its tree still counts as compiled, so the engine is not left halfway between two scripts.
  EXPECT_EQ(e.CurrentFile, "*MainModule*");
  EXPECT_TRUE(e.Compiled);
}

// ---- hooks installed while a script runs -----------------------------------------------------

// Nodes that ran often enough to take their specialised paths must still report every
// call once a host installs a debug handler, and every store once it watches variables.
TEST(RunHooks, HandlersInstalledDuringARunSeeEveryLaterEvent) {
  TTessera e;
  std::map<std::string, int> calls;
  std::vector<std::string> stores;
  e.AddFunction(new THostFunc("watch", atVOID, {}, [&](int, TArgs, Variant&) {
    e.OnDebug = [&](TTessera*, TExpr* x) { ++calls[x->Name]; };
    e.OnVarChange = [&](TTessera*, TDataItem* item, const Variant&, const Variant& v) {
      stores.push_back(item->Name + "=" + v.AsString());
    };
  }));
  // Rounds 1 and 2 run without handlers. The call in round 2 installs them when its block and IF
  // have already started, so those are not reported for that round.
  e.SetText("for i := 1 to 4 do begin x := i * 2 + 1; if i = 2 then watch() end");
  ASSERT_TRUE(e.Execute());
  // Rounds 3 and 4 only: the block, the assignment, its two operators, the IF and its test.
  EXPECT_EQ(calls, (std::map<std::string, int>{{"BEGIN", 2}, {"SET", 2}, {"+", 2}, {"*", 2}, {"IF", 2}, {"=", 2}}));
  // In round 3, x is 3 * 2 + 1 = 7, and in round 4 it is 9. The last entry, I=5, is the loop's own
  // step past its end value; it is stored although the body does not run again.
  EXPECT_EQ(stores, (std::vector<std::string>{"I=3", "X=7", "I=4", "X=9", "I=5"}));
}

}  // namespace
}  // namespace tss
