// tssCall_bench.cpp - micro-benchmarks of the call path on hand-built trees (no compiler):
// a FOR loop with integer arithmetic, the same loop with CONTINUE, and an array fill and sum;
// and, on compiled scripts, a call of a script function with two integer arguments in a
// loop against a host function of the same shape.
//
// Each tree is put together from the engine's node API exactly as the compiler would build
// it (SCRIPT, FOR, SET, operator calls, variable and constant nodes) and run through the
// host-facing root->Eval() inside the benchmark loop. Counters:
//   ns_per_iter  wall-clock nanoseconds per iteration of the script's loop(s)
//   calls_per_s  call nodes evaluated per second of wall-clock time
// The call count per run is MEASURED, not derived: a calibration run before the timed
// loop counts calls with an OnDebug handler (the engine invokes OnDebug once per call node
// it evaluates); the handler is removed again before timing. The expected counts are noted
// next to each tree and checked too, so a change in the tree's shape is noticed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "engine/tssEngine.h"

using namespace tss;

namespace {

// An engine with a builder for hand-made trees. The engine owns the variables; the
// benchmark owns the root node.
class TTreeBench {
 public:
  TTreeBench() : scope_(engine_.Registry()) {
    engine_.Blocking = true;
    engine_.Exceptions = true;
  }
  ~TTreeBench() { root_.reset(); }  // the nodes go before the variables they point to

  TVariable* Var(const char* name) {
    auto* v = new TVariable(name);
    engine_.AddDataItem(v);
    return v;
  }
  TExpr* V(TVariable* v) { return new TVarExpr(&engine_, v, pos_); }
  TExpr* C(int32_t i) { return new TConstExpr(Variant(i), pos_); }
  TExpr* A(TVariable* v, TExpr* index) {
    auto* a = new TArrayExpr(&engine_, v, pos_);
    a->AddIndex(index);
    return a;
  }
  TFuncExpr* F(const char* name, std::initializer_list<TExpr*> args) {
    auto* f = new TFuncExpr(&engine_, name, pos_);
    for (TExpr* a : args) f->AddArg(a);
    return f;
  }
  void SetRoot(TFuncExpr* root) { root_.reset(root); }

  // One run as Execute does it: every variable undefined again, then the root's Eval.
  void Run() {
    for (TDataItem* d : engine_.DataItems) d->Clear();
    root_->Eval();
  }

  // Calls evaluated by one run, counted with OnDebug.
  int64_t CountCalls() {
    int64_t calls = 0;
    engine_.OnDebug = [&calls](TTessera*, TExpr*) { ++calls; };
    Run();
    engine_.OnDebug = nullptr;
    return calls;
  }

  TTessera& Engine() { return engine_; }

 private:
  TTessera engine_;
  TErrorStringsScope scope_;
  TScriptPos pos_;
  std::unique_ptr<TFuncExpr> root_;
};

// Runs the tree in the benchmark loop and sets the counters; loopIters is the number of
// script loop iterations per run, expectedCalls the analytic call count per run.
void Measure(benchmark::State& state, TTreeBench& b, int64_t loopIters, int64_t expectedCalls,
             TVariable* result, int32_t expectedResult) {
  int64_t calls = 0;
  try {
    calls = b.CountCalls();
  } catch (const Exception& e) {
    state.SkipWithError(("calibration run failed: " + e.Message).c_str());
    return;
  }
  if (result->Value.AsInteger() != expectedResult) {
    state.SkipWithError(("wrong result " + std::to_string(result->Value.AsInteger()) + ", expected " +
                         std::to_string(expectedResult)).c_str());
    return;
  }
  if (calls != expectedCalls) {
    state.SkipWithError(("OnDebug counted " + std::to_string(calls) + " calls, expected " +
                         std::to_string(expectedCalls)).c_str());
    return;
  }
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    b.Run();
    benchmark::ClobberMemory();
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  const double runs = double(state.iterations());
  state.counters["ns_per_iter"] = ns / (runs * double(loopIters));
  state.counters["calls_per_s"] = benchmark::Counter(double(calls) * runs, benchmark::Counter::kIsRate);
  state.counters["calls_per_run"] = double(calls);
}

constexpr int32_t kN = 1000000;
constexpr int32_t kModulus = 1000003;

// FOR i := 1 TO 1000000 DO s := (s + i * 2) mod 1000003
// The plain s := s + i * 2 would overflow: the sum of 2i up to 1e6 is about 1e12, far
// beyond the signed 32-bit range, so the checksum is kept small with mod as in bench/programs.
// Calls per run: SCRIPT, SET (s := 0), FOR, then SET, MOD, +, * per iteration = 4 N + 3.
void BM_ForArith(benchmark::State& state) {
  TTreeBench b;
  TVariable* s = b.Var("s");
  TVariable* i = b.Var("i");
  b.SetRoot(b.F("SCRIPT",
                {b.F("SET", {b.V(s), b.C(0)}),
                 b.F("FOR", {b.V(i), b.C(1), b.C(kN), b.C(1),
                             b.F("SET", {b.V(s), b.F("MOD", {b.F("+", {b.V(s), b.F("*", {b.V(i), b.C(2)})}),
                                                              b.C(kModulus)})})})}));
  int64_t expect = 0;
  for (int64_t k = 1; k <= kN; ++k) expect = (expect + k * 2) % kModulus;
  Measure(state, b, kN, 4LL * kN + 3, s, int32_t(expect));
}
BENCHMARK(BM_ForArith)->Unit(benchmark::kMillisecond)->UseRealTime();

// FOR i := 1 TO 1000000 DO BEGIN IF i mod 2 = 0 THEN continue; s := (s + i * 2) mod 1000003 END
// Calls per run: SCRIPT, SET, FOR; per even i BEGIN, IF, =, MOD, CONTINUE (5); per odd i
// BEGIN, IF, =, MOD, SET, MOD, +, * (8): 3 + 5 N/2 + 8 N/2 = 6.5 N + 3.
void BM_ForContinue(benchmark::State& state) {
  TTreeBench b;
  TVariable* s = b.Var("s");
  TVariable* i = b.Var("i");
  TFuncExpr* skip = b.F("IF", {b.F("=", {b.F("MOD", {b.V(i), b.C(2)}), b.C(0)}), b.F("CONTINUE", {})});
  TFuncExpr* assign =
      b.F("SET", {b.V(s), b.F("MOD", {b.F("+", {b.V(s), b.F("*", {b.V(i), b.C(2)})}), b.C(kModulus)})});
  b.SetRoot(b.F("SCRIPT", {b.F("SET", {b.V(s), b.C(0)}),
                           b.F("FOR", {b.V(i), b.C(1), b.C(kN), b.C(1), b.F("BEGIN", {skip, assign})})}));
  int64_t expect = 0;
  for (int64_t k = 1; k <= kN; ++k)
    if (k % 2 != 0) expect = (expect + k * 2) % kModulus;
  Measure(state, b, kN, 13LL * kN / 2 + 3, s, int32_t(expect));
}
BENCHMARK(BM_ForContinue)->Unit(benchmark::kMillisecond)->UseRealTime();

// SetArray(a, INTEGER, 1000000);
// FOR i := 0 TO 999999 DO a[i] := i mod 1000;
// s := 0; FOR i := 0 TO 999999 DO s := s + a[i]
// The sum is 1000 * (0 + ... + 999) = 499,500,000, inside the signed 32-bit range.
// Calls per run: SCRIPT, SETARRAY, FOR, SET, FOR (5); SET, MOD per fill iteration and
// SET, + per sum iteration: 4 N + 5. ns_per_iter is per iteration of either loop (2 N).
void BM_ArrayFillSum(benchmark::State& state) {
  TTreeBench b;
  TVariable* a = b.Var("a");
  TVariable* s = b.Var("s");
  TVariable* i = b.Var("i");
  b.SetRoot(b.F("SCRIPT",
                {b.F("SETARRAY", {b.V(a), b.C(int32_t(atINTEGER)), b.C(kN)}),
                 b.F("FOR", {b.V(i), b.C(0), b.C(kN - 1), b.C(1),
                             b.F("SET", {b.A(a, b.V(i)), b.F("MOD", {b.V(i), b.C(1000)})})}),
                 b.F("SET", {b.V(s), b.C(0)}),
                 b.F("FOR", {b.V(i), b.C(0), b.C(kN - 1), b.C(1),
                             b.F("SET", {b.V(s), b.F("+", {b.V(s), b.A(a, b.V(i))})})})}));
  Measure(state, b, 2LL * kN, 4LL * kN + 5, s, 499500000);
}
BENCHMARK(BM_ArrayFillSum)->Unit(benchmark::kMillisecond)->UseRealTime();

// FOR i := 1 TO 1000000 DO s := Add2(s, i) mod 1000003, with Add2 a script function
// (Result := a + b) or a host function computing the same; ns_per_iter is per call. The
// loop is the same in both, so the difference is the cost of the call and its body.
class THostAdd2 final : public TFunction {
 public:
  THostAdd2() : TFunction("Add2", atINTEGER, {atINTEGER, atINTEGER}) {}
  void Evaluate(int, TArgs args, Variant& result) override {
    result = Variant(Val(args, 0).AsInteger() + Val(args, 1).AsInteger());
  }
};

void CallInLoop(benchmark::State& state, bool script) {
  TTessera e;
  e.Blocking = true;
  std::string text = "s := 0; for i := 1 to 1000000 do s := Add2(s, i) mod 1000003;";
  if (script) text = "function Add2(a, b: integer): integer; begin Result := a + b end; " + text;
  else e.AddFunction(new THostAdd2());
  e.SetText(text);
  int64_t expect = 0;
  for (int64_t k = 1; k <= kN; ++k) expect = (expect + k) % kModulus;
  for (auto _ : state) {
    e.Execute();
    if (e.GetVar("S")->Value.AsInteger() != int32_t(expect)) {
      state.SkipWithError("wrong result");
      return;
    }
  }
  state.counters["ns_per_iter"] =
      benchmark::Counter(double(kN) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_ScriptFunctionCall(benchmark::State& state) { CallInLoop(state, true); }
void BM_HostFunctionCall(benchmark::State& state) { CallInLoop(state, false); }
BENCHMARK(BM_ScriptFunctionCall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostFunctionCall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
