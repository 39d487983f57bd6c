// tssFunctionList.cpp - renders the engine's function table for `tss functions`.
#include "tssFunctionList.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "dblib/tssDbLib.h"
#include "demolib/tssDemoLib.h"
#include "engine/tssEngine.h"
#include "filelib/tssFileLib.h"
#include "shelllib/tssShellLib.h"
#include "stdlib/tssStdLib.h"
#include "utilslib/tssUtilsLib.h"
#ifdef TSS_TOOL_WITH_WEB
#include "web/tssIsapiLib.h"
#endif

namespace tss {

namespace {

// The basic types of a parameter or result by the declaration's keywords, the named
// groups first so that `mult` reads as it was declared rather than `integer float`.
std::string TypeWords(int32_t t) {
  const int32_t basic = t & atBasicMask;
  if (basic == atALL) return "all";
  std::string s;
  auto add = [&s](const char* w) {
    if (!s.empty()) s += ' ';
    s += w;
  };
  int32_t rest = basic;
  if ((rest & atADD) == atADD) {
    add("add");
    rest &= ~atADD;
  } else if ((rest & atMULT) == atMULT) {
    add("mult");
    rest &= ~atMULT;
  }
  if (rest & atINTEGER) add("integer");
  if (rest & atFLOAT) add("float");
  if (rest & atSTRING) add("string");
  if (rest & atBOOLEAN) add("boolean");
  if (rest & atVOID) add("void");
  return s;
}

std::string ParamText(int32_t t) {
  std::string s;
  if (t & atVAR) s += "var ";
  else if (t & atFUNC) s += "func ";
  if (t & atARRAY) s += "array ";
  s += TypeWords(t);
  if (t & atOPEN) s += " open";
  return s;
}

std::string MarkdownCell(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == '|') r += "\\|";
    else r += c;
  }
  return r;
}

}  // namespace

std::string DeclarationOf(const TFunction& f) {
  std::string s = f.Name;
  for (size_t p = 0; p < f.Patterns.size(); ++p) {
    const TTypes& pat = *f.Patterns[p];
    if (p) s += ", ";
    s += '(';
    for (int i = 0; i < pat.Count; ++i) {
      if (i) s += ", ";
      s += ParamText(pat.Items[i]);
    }
    s += ')';
  }
  if ((f.ResultType & atBasicMask) != atVOID || (f.ResultType & atARRAY)) {
    s += " : ";
    if (f.ResultType & atARRAY) s += "array ";
    s += TypeWords(f.ResultType);
  }
  return s;
}

std::string FunctionTable(const TTessera& engine, const std::vector<std::pair<std::string, const TtssLib*>>& groups,
                          bool markdown) {
  std::map<const TtssLib*, std::vector<const TFunction*>> byLib;
  for (const TFunction* f : engine.Functions()) byLib[f->Lib].push_back(f);
  std::vector<std::pair<std::string, const TtssLib*>> order;
  order.emplace_back("Built-in functions", nullptr);
  order.insert(order.end(), groups.begin(), groups.end());
  std::string out;
  for (const auto& [heading, lib] : order) {
    auto it = byLib.find(lib);
    if (it == byLib.end()) continue;
    if (markdown) {
      out += "### " + heading + "\n\n| function | declaration |\n|---|---|\n";
      for (const TFunction* f : it->second)
        out += "| `" + MarkdownCell(f->Name) + "` | `" + MarkdownCell(DeclarationOf(*f)) + "` |\n";
      out += "\n";
    } else {
      out += heading + ":\n";
      for (const TFunction* f : it->second) out += "  " + DeclarationOf(*f) + "\n";
    }
  }
  return out;
}

int FunctionsMain(int argc, char** argv) {
  bool markdown = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--markdown") == 0) {
      markdown = true;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs("Usage: tss functions [--markdown]\n\nLists every function a script of tss run or a page of tss serve can call,\n"
                 "by library, in the declaration notation.\n", stdout);
      return 0;
    } else {
      std::fprintf(stderr, "tss: unknown option '%s'\nTry 'tss functions --help' for more information.\n", argv[i]);
      return 2;
    }
  }
  TTessera engine;
  // ORDER: as the reference lists them; binding order is also registration order.
  TtssUtilsLib utils;
  TtssStdLib stdlib;
  TtssShellLib shell;
  TtssFileLib files;
  TtssDbLib db;
  TtssDemoLib demo;
#ifdef TSS_TOOL_WITH_WEB
  TtssIsapiLib web;
#endif
  utils.SetScript(&engine);
  stdlib.SetScript(&engine);
  shell.SetScript(&engine);
  files.SetScript(&engine);
  db.SetScript(&engine);
  demo.SetScript(&engine);
#ifdef TSS_TOOL_WITH_WEB
  web.SetScript(&engine);
#endif
  const std::string out = FunctionTable(engine,
                                        {{"Utility library (`TtssUtilsLib`)", &utils},
                                         {"Standard library (`TtssStdLib`)", &stdlib},
                                         {"Shell library (`TtssShellLib`, tss run only)", &shell},
                                         {"Data-file library (`TtssFileLib`)", &files},
                                         {"Database library (`TtssDbLib`, with --db)", &db},
#ifdef TSS_TOOL_WITH_WEB
                                         {"Web library (`TtssIsapiLib`, tss serve only)", &web},
#endif
                                         {"Demo object library (`TtssDemoLib`)", &demo}},
                                        markdown);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace tss
