// tssLowered_test.cpp - the lowered loops against the checked tree: scripts run with a
// debug handler (every call checked, nothing lowered) and without one give the same
// output, error and position, including where a loop's assumptions change between its
// entries and where a shape makes the loop stay on the checked tree.
#include "runtime/tssLowered.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/tssEngine.h"
#include "runtime/tssOps.h"
#include "tssTestHelpers.h"

namespace tss {
namespace {

using namespace tss::test;

// What a run showed: events is what the host saw of it, where a test looks.
struct TRun {
  bool ok = false;
  std::string output, message, events;
  int line = 0, col = 0;
};

void ExpectSame(const TRun& lowered, const TRun& checked, const std::string& text) {
  EXPECT_EQ(lowered.ok, checked.ok) << text;
  EXPECT_EQ(lowered.output, checked.output) << text;
  EXPECT_EQ(lowered.message, checked.message) << text;
  EXPECT_EQ(lowered.line, checked.line) << text;
  EXPECT_EQ(lowered.col, checked.col) << text;
  EXPECT_EQ(lowered.events, checked.events) << text;
}

// Runs text twice on one engine, the second run meeting the loops lowered by the first.
// Retype(r) gives V an integer, a float or a string by r mod 3, as a host may between
// two entries of a loop.
TRun RunText(const std::string& text, bool watched) {
  TTessera e;
  e.Blocking = true;
  e.Limits.MaxStringLength = 64;
  e.AddFunction(new THostFunc("Retype", atVOID, {atINTEGER}, [&e](int, TArgs a, Variant&) {
    const int32_t r = a[0]->Eval().AsInteger();
    if (r % 3 == 0) e.SetVar("V", Variant(r));
    else if (r % 3 == 1) e.SetVar("V", Variant(r + 0.5));
    else e.SetVar("V", Variant("s"));
  }));
  if (watched) e.OnDebug = [](TTessera*, TExpr*) {};
  e.SetText(text);
  TRun o;
  ExecuteTwice(e, o);
  return o;
}

TEST(LoweredLoops, AgreeWithTheCheckedTree) {
  const char* scripts[] = {
      // Variables the loop defines before reading them; one defined in a branch only.
      "FOR i := 1 TO 3 DO BEGIN x := i * 2; y := x + 0.5; s := 'a' + 'b'; Send(x, y, s) END",
      "FOR i := 1 TO 3 DO BEGIN IF i > 1 THEN z := i; Send(z) END",
      "FOR i := 1 TO 3 DO BEGIN x := i; x := 'no' END",
      "FOR i := 1 TO 2 DO FOR j := 1 TO 2 DO BEGIN k := i * j; Send(k) END; Send(j, k)",
      // A host changing a variable's type between two entries of the same loop, more
      // often than the loop is lowered again.
      "FOR r := 0 TO 9 DO BEGIN Retype(r); FOR i := 1 TO 2 DO Send(V, ' ') END",
      "FOR r := 0 TO 5 DO BEGIN Retype(r * 3); t := 0; FOR i := 1 TO 3 DO t := t + V * i; Send(t, ' ') END",
      // Errors inside lowered loops, each at the node the checked tree raises it at.
      "SetArray(a, 4, 3); FOR i := 0 TO 5 DO a[i] := i",
      "SetArray(a, 8, 2, 3); FOR i := 0 TO 1 DO FOR j := 0 TO 3 DO a[i, j] := a[i, j] + 1.0",
      "SetArray(a, 2, 2, 2, 2); FOR i := 0 TO 2 DO IF a[1, 1, i] THEN Send('t') ELSE a[0, i, 1] := true",
      "SetArray(a, 4, 3); FOR i := 0 TO 2 DO Send(a[i + 2147483647])",
      "x := 7; FOR i := 3 DOWNTO 0 DO Send(x div i, ' ')",
      "x := 7; FOR i := 3 DOWNTO 0 DO Send(x mod i, ' ')",
      "x := 1.0e300; FOR i := 1 TO 3 DO x := x * 1.0e10",
      "x := 0.0; FOR i := 1 TO 3 DO Send(x / (i - 1))",
      "FOR i := 1 TO 3 DO Send(-(i - 1) - 2147483647, ' ', -(i * 0.5))",
      "s := 'x'; WHILE length(s) < 100 DO s := s + s; Send(s)",
      "s := 'x'; FOR i := 1 TO 3 DO s := s + IntToStr(i) + '-'; Send(s)",
      "s := 'ab'; t := ''; FOR i := 1 TO 5 DO BEGIN t := s; s := s + s; s := s + copy(t, 1, 1) END; Send(s, ' ', t)",
      "s := ''; FOR i := 1 TO 80 DO s := s + IntToStr(i mod 10); Send(s)",
      "FOR i := 1 TO 3 DO IF i = 2 THEN call('from ' + IntToStr(i))",
      "FOR i := 1 TO 3 DO x := i / 0",
      // FOR's bounds: all three evaluated, in order, before any is converted.
      "for k := 0 to 0 do for i := Abs(-2147483647 - 1) to StrToInt('x') do begin end",
      "for i := 1 to Abs(-2147483647 - 1) do begin end",
      "for k := 0 to 0 do for i := Abs(-2147483647 - 1) downto Round(1.0e20) do begin end",
      // Loop forms: conditions that are values, REPEAT, signals in nested loops.
      "b := false; i := 0; WHILE b DO i := i + 1; REPEAT i := i + 1; IF i > 3 THEN break UNTIL b; Send(i)",
      "i := 0; REPEAT i := i + 1; IF i mod 2 = 0 THEN continue; Send(i) UNTIL i >= 7",
      "FOR i := 1 TO 3 DO BEGIN j := 0; WHILE true DO BEGIN j := j + 1; IF j = i THEN break; Send(j) END END",
      "FOR i := 1 TO 3 DO FOR j := 1 TO 3 DO BEGIN IF i * j = 4 THEN exit; Send(i * j) END",
      "FOR i := 1 TO 5 DO BEGIN IF i = 2 THEN i := 4; Send(i) END; Send(i)",
      // Strings, booleans and every operator the lowered form computes itself.
      "SetArray(w, 16, 3); FOR i := 0 TO 2 DO w[i] := copy('abc', i + 1, 1) + w[i]; FOR i := 0 TO 2 DO Send(w[i] < 'b', w[i] = 'c')",
      "t := true; FOR i := 1 TO 4 DO BEGIN t := (t and (i < 3)) or (i = 4) xor not t; Send(t, t = true, t > false) END",
      "x := 1; FOR i := 1 TO 3 DO BEGIN x := x * 3 - i + 10 mod 4; Send(x, ' ', x / 2, ' ', x div 2, ' ', x > 2.5) END",
      "x := 0.25; FOR i := 1 TO 3 DO BEGIN x := 2 * x + i - 0.125; Send(x, ' ', x <= i, ' ', i >= x) END",
      "FOR i := 1 TO 3 DO Send(Sqrt(i * 1.0), ' ', Round(i / 2), ' ', uppercase('a' + IntToStr(i)), ' ', pos('2', IntToStr(i * 12)))",
      // The float functions that compute through a kernel: integer and float arguments,
      // and each one's errors, at the call.
      "FOR i := 1 TO 3 DO BEGIN x := i * 1.0; Send(Sin(x), Cos(i * 0.5), Tan(x), Ln(x), Exp(x), Sqr(x), Sqrt(x), Int(i / 2), Frac(i / 2), ' ') END",
      "s := 0.0; FOR i := 2 DOWNTO -1 DO s := s + Sqrt(i / 1)",
      "FOR i := 1 TO 2 DO Send(Sqrt(i))",
      "x := 2.0; FOR i := 1 TO 3 DO x := Ln(x - 1)",
      "FOR i := 1 TO 3 DO x := Exp(i * 300.0)",
      "x := 1.0e200; FOR i := 1 TO 3 DO x := Sqr(x)",
      // Shapes left to the checked tree: VAR parameters, a whole array, an integer
      // stored into a float element.
      "x := 0; y := 0.5; FOR i := 1 TO 3 DO BEGIN inc(x, i); dec(x); inc(y); dec(y, i * 0.25); Send(x, ' ', y, ' ') END",
      "x := 2147483640; FOR i := 1 TO 3 DO inc(x, 3)",
      "x := 1; FOR i := 1 TO 3 DO inc(x, 0.5)",
      "y := 1.0e308; FOR i := 1 TO 3 DO inc(y, 1.0e308)",
      "FOR i := 1 TO 3 DO inc(z)",
      "SetArray(a, 4, 2); FOR i := 0 TO 1 DO inc(a[i], 2); Send(a[1])",
      "SetArray(a, 4, 2); FOR i := 1 TO 2 DO b := a; Send(length(b))",
      "SetArray(a, 8, 2); FOR i := 0 TO 1 DO a[i] := i",
  };
  for (const char* text : scripts) ExpectSame(RunText(text, false), RunText(text, true), text);
}

// Host calls inside a loop run on the checked tree, and what their host code changes is
// seen by the rest of the loop: types, new variables, a debug handler assigned, a stop.
// The reference run keeps every loop on the checked tree (a variable-change handler is
// set); events counts the debug events a handler assigned by the script's Watch() sees.
TRun RunWithHost(const std::string& text, bool lowered) {
  TTessera e;
  e.Blocking = true;
  TRun o;
  int events = 0;
  e.AddFunction(new THostFunc("Retype", atVOID, {atINTEGER}, [&e](int, TArgs a, Variant&) {
    const int32_t r = a[0]->Eval().AsInteger();
    e.SetVar("V", r % 2 ? Variant(r + 0.5) : Variant(r));
  }));
  e.AddFunction(new THostFunc("Define", atVOID, {atINTEGER}, [&e](int, TArgs a, Variant&) {
    e.SetVar("W", Variant(a[0]->Eval().AsInteger() * 10));
  }));
  e.AddFunction(new THostFunc("Twice", atINTEGER, {atINTEGER},
                              [](int, TArgs a, Variant& r) { r = Variant(a[0]->Eval().AsInteger() * 2); }));
  e.AddFunction(new THostFunc("Watch", atVOID, {}, [&e, &events](int, TArgs, Variant&) {
    e.OnDebug = [&events](TTessera*, TExpr*) { ++events; };
  }));
  e.AddFunction(new THostFunc("Halt", atVOID, {atINTEGER}, [&e](int, TArgs a, Variant&) {
    if (a[0]->Eval().AsInteger() == 3) e.Stop();
  }));
  // A host taking a variable's value away: through the engine, or on the item itself.
  e.AddFunction(new THostFunc("Forget", atVOID, {atSTRING}, [&e](int, TArgs a, Variant&) {
    e.SetVar(a[0]->Eval().AsString(), Variant());
  }));
  e.AddFunction(new THostFunc("Wipe", atVOID, {atSTRING}, [&e](int, TArgs a, Variant&) {
    e.GetVar(a[0]->Eval().AsString())->Clear();
  }));
  e.AddFunction(new THostFunc("Floaty", atVOID, {atSTRING}, [&e](int, TArgs a, Variant&) {
    e.SetVar(a[0]->Eval().AsString(), Variant(4.5));
  }));
  // Host functions with a value, for host calls inside an assignment's expression.
  e.AddFunction(new THostFunc("Shift", atINTEGER, {atINTEGER}, [&e](int, TArgs a, Variant& r) {
    e.SetVar("V", Variant(4.5));
    r = Variant(a[0]->Eval().AsInteger() * 2);
  }));
  e.AddFunction(new THostFunc("Stop3", atINTEGER, {atINTEGER}, [&e](int, TArgs a, Variant& r) {
    r = a[0]->Eval();
    if (r.AsInteger() == 3) e.Stop();
  }));
  e.AddFunction(new THostFunc("WatchV", atINTEGER, {}, [&e, &events](int, TArgs, Variant& r) {
    e.OnDebug = [&events](TTessera*, TExpr*) { ++events; };
    r = Variant(int32_t(1));
  }));
  // A host writing the item's value itself, not through SetValue or SetVar.
  e.AddFunction(new THostFunc("Poke", atVOID, {atSTRING}, [&e](int, TArgs a, Variant&) {
    e.GetVar(a[0]->Eval().AsString())->Value = Variant("poked");
  }));
  if (!lowered) e.OnVarChange = [](TTessera*, TDataItem*, const Variant&, const Variant&) {};
  e.SetText(text);
  try {
    o.ok = e.Execute();
  } catch (const EScriptError& x) {
    o.message = x.Message;
    o.line = x.ErrorPos.Line;
    o.col = x.ErrorPos.Col;
  }
  o.output = e.Output;
  o.events = std::to_string(events);
  return o;
}

TEST(LoweredLoops, HostCallsInsideAgreeWithTheCheckedTree) {
  const char* scripts[] = {
      "V := 0; t := 0; FOR i := 1 TO 4 DO BEGIN t := t + i; Retype(2 * i); Send(V + t, ' ') END",
      "V := 0; FOR i := 1 TO 4 DO BEGIN Retype(i); Send(V * 2, ' '); V := V + 1 END",
      "V := 0; i := 0; WHILE i < 5 DO BEGIN Retype(i); i := i + 1; Send(V, ' ') END; Send(i)",
      "FOR i := 1 TO 3 DO BEGIN Define(i); Send(W + i, ' ') END",
      "s := 0; FOR i := 1 TO 5 DO BEGIN x := Twice(i); s := s + x; IF s > 10 THEN Send(s, ' ') END; Send(s)",
      "FOR i := 1 TO 2 DO FOR j := 1 TO 3 DO BEGIN Send(Twice(i * j), ' '); IF j = 2 THEN break END",
      "s := 0; FOR i := 1 TO 6 DO BEGIN IF i = 3 THEN Watch(); s := s + i * 2; Send(s, ' ') END",
      "j := 0; WHILE j < 6 DO BEGIN j := j + 1; IF j = 2 THEN Watch() END; Send(j)",
      "x := 0; FOR i := 1 TO 100 DO BEGIN Halt(i); x := x + i; Send(x, ' ') END",
      "i := 0; REPEAT i := i + 1; Halt(i) UNTIL i > 5",
      "FOR i := 1 TO 3 DO BEGIN Retype(i); V := V + 1 END",
      "SetArray(a, 4, 3); FOR i := 0 TO 2 DO BEGIN a[i] := Twice(i); SetArray(a, 4, 5); a[i + 1] := i END; Send(a[3], length(a))",
      // A variable the loop defines, its value taken away by the host in a later round
      // than the first: reading it, indexing with it, stepping it are errors.
      "FOR i := 1 TO 3 DO BEGIN IF i = 2 THEN Forget('Y'); Send(y, ' '); y := i END",
      "FOR i := 1 TO 3 DO BEGIN y := i; IF i = 2 THEN Wipe('Y'); Send(y, ' ') END",
      "SetArray(a, 4, 3); FOR i := 1 TO 2 DO BEGIN b := i; Forget('B'); a[b] := 7 END; Send(a[0], a[1])",
      "SetArray(a, 4, 3); FOR i := 1 TO 2 DO BEGIN b := i; Wipe('B'); a[b] := 7 END; Send(a[0], a[1])",
      "FOR i := 1 TO 5 DO BEGIN Send(i, ' '); IF i = 2 THEN Forget('I') END; Send('after')",
      "FOR i := 1 TO 5 DO BEGIN Send(i, ' '); IF i = 2 THEN Wipe('I') END; Send('after')",
      "n := 0; WHILE n < 4 DO BEGIN n := n + 1; Send(n); IF n = 2 THEN Forget('N') END",
      // A host making the control variable a float: FOR steps it by the value addition.
      "FOR i := 1 TO 6 DO BEGIN Send(i, ' '); IF i = 3 THEN Floaty('I') END; Send(i)",
      "FOR i := 8 DOWNTO 1 DO BEGIN Send(i, ' '); IF i = 7 THEN Floaty('I') END; Send(i)",
      // A host giving a number variable a string by writing the item's value: read,
      // added to, indexed with, at the top level as in a loop.
      "x := 1; FOR i := 1 TO 4 DO BEGIN x := x + i; IF i = 2 THEN Poke('X'); Send(x, ' ') END",
      "x := 1; s := 0; FOR i := 1 TO 4 DO BEGIN IF i = 3 THEN Poke('X'); s := s + x END; Send(s)",
      "SetArray(a, 4, 3); k := 1; Poke('K'); a[k] := 7; Send(a[1])",
      "t := 2; Poke('T'); Send(t + t, length(t))",
      // Host calls inside an assignment's expression: the operators after the call, the
      // store when host code changed the target or another variable, a stop and a debug
      // handler from inside the call, a host call where a variable is read after it.
      "s := 0; FOR i := 1 TO 5 DO s := Twice(s + i) mod 1000; Send(s)",
      "s := 0; FOR i := 1 TO 5 DO BEGIN s := -Twice(i) * 3; Send(s, ' ') END",
      "V := 1; FOR i := 1 TO 3 DO BEGIN V := Shift(i); Send(V, ' ') END",
      "V := 1; x := 0; FOR i := 1 TO 3 DO BEGIN x := Shift(i) + 1; Send(x, V, ' ') END",
      "x := 0; FOR i := 1 TO 9 DO BEGIN x := Stop3(i) + 1; Send(x, ' ') END",
      "x := 0; FOR i := 1 TO 4 DO BEGIN x := WatchV() + i; Send(x, ' ') END",
      "x := 0; FOR i := 1 TO 4 DO BEGIN x := Twice(i) + x; Send(x, ' ') END",
      "x := 'a'; FOR i := 1 TO 3 DO BEGIN x := IntToStr(Twice(i)) + 'z'; Send(x) END",
      "s := 0; FOR i := 1 TO 3 DO s := Twice(i) + 2147483647",
      "FOR i := 1 TO 3 DO BEGIN y := Twice(i); Send(y) END; Send(y + 1)",
      // At the top level: a debug handler, a stop and a new variable from host code are
      // seen by the statements after the call.
      "Send(1); Watch(); Send(2); x := 3; Send(x * 2)",
      "Send(1); Halt(3); Send(2)",
      "Define(4); Send(W + 1); W := W * 2; Send(W)",
  };
  for (const char* text : scripts) ExpectSame(RunWithHost(text, true), RunWithHost(text, false), text);
}

// What both paths must give where a host changed the loop's variables: not only the same
// as each other, the meaning itself.
TEST(LoweredLoops, HostChangesMeanTheSameOnBothPaths) {
  struct TCase {
    const char* text;
    const char* output;
    const char* message;  // empty: the run succeeds
  } cases[] = {
      {"FOR i := 1 TO 3 DO BEGIN y := i; IF i = 2 THEN Wipe('Y'); Send(y, ' ') END", "1 ",
       "Runtimeerror: Variable Y is not defined. [line: 1, column: 64]"},
      {"FOR i := 1 TO 5 DO BEGIN Send(i, ' '); IF i = 2 THEN Forget('I') END; Send('after')", "1 2 ",
       "Runtimeerror: Variable I is not defined. [line: 1, column: 5]"},
      {"FOR i := 1 TO 6 DO BEGIN Send(i, ' '); IF i = 3 THEN Floaty('I') END; Send(i)", "1 2 3 5.5 6.5", ""},
      {"FOR i := 8 DOWNTO 1 DO BEGIN Send(i, ' '); IF i = 7 THEN Floaty('I') END; Send(i)", "8 7 3.5 2.5 1.5 0.5",
       ""},
  };
  for (const TCase& c : cases)
    for (const bool lowered : {true, false}) {
      const TRun r = RunWithHost(c.text, lowered);
      EXPECT_EQ(r.output, c.output) << c.text << (lowered ? " lowered" : " checked");
      EXPECT_EQ(r.message, c.message) << c.text << (lowered ? " lowered" : " checked");
    }
}

// A string doubled until it passes the length limit ends with "String too long" on both
// paths, also where the address space leaves no room for more than the limit: the room a
// growing string is given is never more than the limit allows. In a child process, whose
// address space is cut to what it holds plus a little more than twice the limit (the
// string and the one it is made from); sanitizers reserve far more, so they skip it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
int DoubleUnderAddressLimit(bool lowered) {
  constexpr size_t kLimit = size_t(32) << 20;
  const pid_t child = fork();
  if (child == 0) {
    TTessera e;
    e.Blocking = true;
    e.Limits.MaxStringLength = kLimit;
    if (!lowered) e.OnDebug = [](TTessera*, TExpr*) {};
    e.SetText("s := 'a'; WHILE true DO s := s + s");
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + kLimit * 2 + (kLimit / 4);
    const rlimit lim{cap, cap};
    if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(9);
    int code = 3;
    try {
      e.Execute();
    } catch (const EScriptError& x) {
      code = x.ErrorText.starts_with("String too long") ? 1 : x.ErrorText == "Out of memory" ? 2 : 4;
    } catch (...) {
      code = 5;
    }
    _exit(code);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(LoweredLoops, StringLimitHoldsAgainstWhatIsAllocated) {
  EXPECT_EQ(DoubleUnderAddressLimit(false), 1) << "checked";
  EXPECT_EQ(DoubleUnderAddressLimit(true), 1) << "lowered";
}
#endif

// What the lowered loops look at after a host call: every change that can break their
// assumptions moves the thread's change count, a store of the same kind does not.
TEST(LoweredLoops, ChangesThatBreakAssumptionsAreCounted) {
  TTessera e;
  e.SetVar("X", Variant(1));
  auto moved = [](auto&& change) {
    const uint64_t before = detail::RunChanges();
    change();
    return detail::RunChanges() != before;
  };
  EXPECT_FALSE(moved([&] { e.SetVar("X", Variant(2)); }));
  EXPECT_TRUE(moved([&] { e.SetVar("X", Variant(2.5)); }));
  EXPECT_TRUE(moved([&] { e.GetVar("X")->Clear(); }));
  EXPECT_FALSE(moved([&] { e.GetVar("X")->Clear(); }));  // already undefined
  EXPECT_TRUE(moved([&] { e.GetVar("X")->SetValue(Variant("s")); }));
  // A host writing the item's value itself is counted the same way.
  EXPECT_FALSE(moved([&] { e.GetVar("X")->Value = Variant("t"); }));
  EXPECT_TRUE(moved([&] { e.GetVar("X")->Value = 7; }));
  EXPECT_TRUE(moved([&] { e.GetVar("X")->Value.Clear(); }));
  EXPECT_TRUE(moved([&] { e.OnDebug = [](TTessera*, TExpr*) {}; }));
  EXPECT_TRUE(moved([&] { e.OnDebug = nullptr; }));
  EXPECT_TRUE(moved([&] { e.OnVarChange = [](TTessera*, TDataItem*, const Variant&, const Variant&) {}; }));
  auto* fn = new THostFunc("Counted", atVOID, {}, nullptr);
  EXPECT_TRUE(moved([&] { e.AddFunction(fn); }));
  EXPECT_TRUE(moved([&] { e.DeleteFunction(fn); }));
  delete fn;
  // The hooks still read as the std::function they hold.
  EXPECT_TRUE(e.OnDebug == nullptr);
  const TOnVarChangeEvent kept = e.OnVarChange.Get();
  EXPECT_TRUE(bool(kept));
}

// A stop requested from another thread ends a lowered loop that makes no call of the
// checked tree: it is tested once per round.
TEST(LoweredLoopsThreads, SeeAStopFromAnotherThread) {
  for (const char* text : {"x := 0; WHILE true DO x := x + 1", "x := 0; FOR i := 1 TO 2000000000 DO x := i mod 7"}) {
    TTessera e;
    e.Blocking = true;
    e.SetText(text);
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      // Until the run has ended: a Stop before Execute is entered would be cleared.
      for (int i = 0; i < 2000 && !done.load(); ++i) {
        e.Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::string message;
    try {
      e.Execute();
    } catch (const EScriptError& x) {
      message = x.Message;
    }
    done = true;
    stopper.join();
    EXPECT_NE(message.find("Script stopped."), std::string::npos) << text << ": " << message;
  }
}

// div and mod by a constant divisor: the quotient and remainder of the checked
// operators for the extremes of both operands and a spread of values between.
TEST(LoweredLoops, ConstantDivisorsDivideAsTheOperators) {
  std::vector<int32_t> xs = {0, 1, -1, 2, -2, 3, 7, -7, 1000002, 1000003, -1000003, INT32_MAX, INT32_MIN,
                             INT32_MAX - 1, INT32_MIN + 1};
  std::vector<int32_t> ds = {2, -2, 3, -3, 7, 10, 1000003, -1000003, 65536, INT32_MAX, INT32_MIN, INT32_MIN + 1};
  uint32_t seed = 12345;
  for (int i = 0; i < 2000; ++i) {
    seed = seed * 1103515245u + 12345u;
    xs.push_back(int32_t(seed));
    if (i % 10 == 0 && ops::TConstDivisor::Fits(int32_t(seed >> 3))) ds.push_back(int32_t(seed >> 3));
  }
  for (const int32_t d : ds) {
    const ops::TConstDivisor c(d);
    for (const int32_t x : xs) {
      ASSERT_EQ(c.Div(x), ops::DivInt(x, d)) << x << " div " << d;
      ASSERT_EQ(c.Mod(x), ops::ModInt(x, d)) << x << " mod " << d;
    }
  }
}

}  // namespace
}  // namespace tss
