// tssStdLib_bench.cpp - the standard library's hot paths: HtmlEncode of a 2 KB text with
// 5% special characters (the routine alone and the script function through the checked
// call), and JsonGet reading 10 fields of a 10 KB document, with the document new for
// every round (one parse, ten lookups), parsed alone, and kept (lookups only).
// `tssStdLib_bench --dump=DIR` writes the inputs (DIR/html.txt, DIR/doc.json and
// DIR/paths.txt) for bench/stdlib_php.php, which times PHP's htmlspecialchars and
// json_decode on the same bytes; bench/stdlib_compare.sh runs both.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine/tssEngine.h"
#include "runtime/tssExpr.h"
#include "stdlib/tssStdLib.h"
#include "stdlib/tssStdJson.h"

namespace {

using namespace tss;

uint32_t Next(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

// 2048 bytes, one in twenty of them one of the five characters HtmlEncode writes as an
// entity, the others letters, digits and blanks.
std::string HtmlInput() {
  const char specials[] = "&<>\"'";
  const char plain[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789";
  std::string s;
  uint32_t seed = 2024;
  for (int i = 0; i < 2048; ++i) {
    if (i % 20 == 7) s += specials[Next(seed) % 5];
    else s += plain[Next(seed) % (sizeof plain - 1)];
  }
  return s;
}

// About 10 KB: ten scalar fields and 80 items of four fields each. Variant 0 or 1 makes
// two documents of the same shape and size but different bytes.
std::string JsonInput(int variant) {
  std::string s = "{\"meta\":{";
  for (int i = 0; i < 10; ++i) {
    if (i) s += ',';
    s += "\"f" + std::to_string(i) + "\":\"value " + std::to_string(i * 7 + variant) + "\"";
  }
  s += "},\"items\":[";
  for (int i = 0; i < 80; ++i) {
    if (i) s += ',';
    s += "{\"id\":" + std::to_string(1000 + i) + ",\"name\":\"item number " + std::to_string(i) +
         "\",\"price\":" + std::to_string(i) + "." + std::to_string(10 + variant) +
         ",\"tags\":[\"red\",\"green\",\"blue\"],\"active\":" + (i % 2 ? "true" : "false") + "}";
  }
  s += "]}";
  return s;
}

const std::vector<std::string> kPaths = {"meta.f0",      "meta.f3",       "meta.f9",         "items[0].name",
                                         "items[5].id",  "items[17].price", "items[33].tags[1]", "items[50].active",
                                         "items[79].name", "items[64].price"};

struct TBench {
  TTessera engine;
  TtssStdLib lib;
  TFunction* html;
  TFunction* get;
  TBench() {
    lib.SetScript(&engine);
    html = engine.GetFunction("HTMLENCODE");
    get = engine.GetFunction("JSONGET");
  }
};

void BM_HtmlEncodeRoutine(benchmark::State& state) {
  const std::string in = HtmlInput();
  std::string out;
  for (auto _ : state) {
    out.clear();
    stdlib::HtmlEncodeTo(out, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_HtmlEncodeRoutine);

// The script function as a call node meets it: a constant argument, the pattern check,
// the result made as a script string.
void BM_HtmlEncodeCall(benchmark::State& state) {
  TBench b;
  const std::string in = HtmlInput();
  TConstExpr arg{Variant(std::string_view(in)), TScriptPos{}};
  TExpr* args[1] = {&arg};
  for (auto _ : state) {
    Variant r = b.html->Eval(TArgs(args, 1));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2048);
}
BENCHMARK(BM_HtmlEncodeCall);

// Ten JsonGet calls per round on a document the engine has not seen: one parse, ten
// lookups. Two documents alternate, so every round parses.
void JsonRounds(benchmark::State& state, size_t gets, bool fresh) {
  TBench b;
  const Variant docs[2] = {Variant(std::string_view(JsonInput(0))), Variant(std::string_view(JsonInput(1)))};
  std::vector<TConstExpr*> paths;
  for (const std::string& p : kPaths) paths.push_back(new TConstExpr(Variant(std::string_view(p)), TScriptPos()));
  TConstExpr doc0(docs[0], TScriptPos()), doc1(docs[1], TScriptPos());
  size_t round = 0;
  for (auto _ : state) {
    TExpr* args[2] = {fresh && (round++ & 1) ? &doc1 : &doc0, nullptr};
    for (size_t i = 0; i < gets; ++i) {
      args[1] = paths[i];
      Variant r = b.get->Eval(TArgs(args, 2));
      benchmark::DoNotOptimize(r);
    }
  }
  state.counters["parses/round"] =
      benchmark::Counter(double(b.lib.State().Json->Parses) / double(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(docs[0].RawStr().size()));
  for (TConstExpr* p : paths) delete p;
}

void BM_JsonGet10FreshDocument(benchmark::State& state) { JsonRounds(state, 10, true); }
void BM_JsonGet1FreshDocument(benchmark::State& state) { JsonRounds(state, 1, true); }
void BM_JsonGet10KeptDocument(benchmark::State& state) { JsonRounds(state, 10, false); }
BENCHMARK(BM_JsonGet10FreshDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonGet1FreshDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonGet10KeptDocument)->Unit(benchmark::kMicrosecond);

bool Dump(const std::string& dir) {
  std::ofstream html(dir + "/html.txt", std::ios::binary), doc(dir + "/doc.json", std::ios::binary),
      paths(dir + "/paths.txt", std::ios::binary), doc1(dir + "/doc1.json", std::ios::binary);
  html << HtmlInput();
  doc << JsonInput(0);
  doc1 << JsonInput(1);
  for (const std::string& p : kPaths) paths << p << '\n';
  return bool(html) && bool(doc) && bool(paths) && bool(doc1);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dump=", 7) == 0) {
      if (Dump(argv[i] + 7)) return 0;
      std::cerr << "tssStdLib_bench: cannot write to " << (argv[i] + 7) << "\n";
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
