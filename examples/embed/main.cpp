// main.cpp - embedding Tessera: globals, a host function declared with TtssFunc and
// OnEval, the utility library, reading Output, and a watchdog that stops a runaway
// script from another thread.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <tessera/tessera.h>

int main() {
  using namespace tss;
  TTessera engine;
  TtssUtilsLib utils;
  utils.SetScript(&engine);

  // A host function in the script's own notation; the handler computes it.
  TtssFunc greet;
  greet.Name = "Greet";
  greet.SetDeclaration("Greet(string) : string");
  greet.SetEvalEvent([](TComponent*, TTessera*, int, TArgList* args, Variant& result) {
    result = Variant("Hello, " + args->GetArg(0)->Eval().AsString() + "!");
  });
  greet.SetScript(&engine);

  const std::vector<std::string> items = {"pen", "ink", "paper"};
  engine.SetGlobalConst("Customer", Variant("Ada"));
  engine.SetGlobal("Total", Variant(1234.5));
  engine.SetGlobal("Items", Variant(items.size()));  // a size_t that fits: an integer
  engine.SetText(
      "SendLn(Greet(Customer));\r\n"
      "SendLn(format('Total: %8.2f', Total));\r\n"
      "SendLn(format('Items: %d', Items));\r\n"
      "Total := Total * 2.0;\r\n");
  if (!engine.Execute()) return 1;
  std::cout << engine.Output;
  std::cout << "Total is now " << engine.GetGlobal("Total")->Value.AsString() << "\n";
  std::cout << "Functions: " << engine.Functions().size() << "\n";

  // A runaway script, stopped by a watchdog thread.
  engine.SetText("i := 0; while i >= 0 do i := (i + 1) mod 1000;");
  std::thread watchdog([&engine] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    engine.Stop();
  });
  try {
    engine.Execute();
  } catch (const EScriptError& e) {
    std::cout << "Stopped: " << e.Message << "\n";
  }
  watchdog.join();
  return 0;
}
