// main.cpp - the tss command: run a script, check that it compiles, or print its
// compiled tree (as indented text or as a Graphviz graph); `serve` runs the page server
// (tssServe.cpp).
// Exit status: 0 success, 1 script error (syntax or run time), 2 any other failure.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "dblib/tssDbLib.h"
#include "demolib/tssDemoLib.h"
#include "engine/tssComp.h"
#include "engine/tssVersion.h"
#include "filelib/tssFileLib.h"
#include "platform/tssFiles.h"
#include "tssServe.h"
#include "utilslib/tssUtilsLib.h"

namespace {

using namespace tss;

constexpr const char* kUsage =
    "Usage: tss run   [--mode normal|asp|comment] [--include-path DIR] [--trace FILE]\n"
    "                 [--db FILE|sqlite:FILE|postgresql://USER@HOST:PORT/DB] [--data DIR] FILE\n"
    "       tss tree  [--mode normal|asp|comment] [--include-path DIR] [--dot] FILE\n"
    "       tss check [--mode normal|asp|comment] [--include-path DIR] FILE\n"
    "       tss serve [--root DIR] [--listen ADDR:PORT] [OPTION...]\n"
    "\n"
    "  run     compile and run FILE, writing what the script sends to standard output;\n"
    "          --trace writes each call as it starts (line:column and node) to FILE\n"
    "          (- for standard error); --db opens a database for the Db functions\n"
    "          (a plain FILE is SQLite), --data sets the folder of the data-file\n"
    "          functions (default: the current directory); tree and check take\n"
    "          --db too, for the names it adds (nothing is opened)\n"
    "  tree    compile FILE and print its compiled tree (--dot: as a Graphviz graph)\n"
    "  check   compile FILE only\n"
    "  serve   serve the script pages and files under DIR over HTTP\n"
    "          (see 'tss serve --help')\n"
    "\n"
    "FILE may be - for standard input. Modes: normal (program text), asp (HTML with\n"
    "<% %> passages), comment (HTML with <!-- /--> passages).\n"
    "Exit status: 0 success, 1 script error, 2 other failure.\n";

struct TOptions {
  std::string command;
  std::string file;
  std::string includePath;
  bool hasIncludePath = false;
  bool dot = false;
  std::string trace;  // empty: no trace
  TTokenizerMode mode = TTokenizerMode::tmNormal;
  std::string db;  // empty: no database
  std::string dataDir = ".";
};

// stdio, not iostreams: the program then never builds the stream locales, which would
// cost start-up time and resident memory on every run.
void Write(std::FILE* to, const std::string& s) { std::fwrite(s.data(), 1, s.size(), to); }

[[noreturn]] void UsageError(const std::string& msg) {
  Write(stderr, "tss: " + msg + "\nTry 'tss --help' for more information.\n");
  std::exit(2);
}

TOptions ParseArgs(int argc, char** argv) {
  TOptions o;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Write(stdout, kUsage);
      std::exit(0);
    }
    if (a == "--version") {
      Write(stdout, std::string("tss ") + TesseraVersion() + "\n");
      std::exit(0);
    }
    auto value = [&](const std::string& opt) -> std::string {
      if (a.size() > opt.size() && a.compare(0, opt.size() + 1, opt + "=") == 0) return a.substr(opt.size() + 1);
      if (i + 1 >= argc) UsageError("option " + opt + " needs a value");
      return argv[++i];
    };
    if (a == "--mode" || a.rfind("--mode=", 0) == 0) {
      std::string m = value("--mode");
      if (m == "normal") o.mode = TTokenizerMode::tmNormal;
      else if (m == "asp") o.mode = TTokenizerMode::tmHtmlASP;
      else if (m == "comment") o.mode = TTokenizerMode::tmHtmlComment;
      else UsageError("unknown mode '" + m + "' (normal, asp or comment)");
    } else if (a == "--include-path" || a.rfind("--include-path=", 0) == 0) {
      o.includePath = value("--include-path");
      o.hasIncludePath = true;
    } else if (a == "--db" || a.rfind("--db=", 0) == 0) {
      o.db = value("--db");
      if (o.db.empty()) UsageError("option --db needs a database");
    } else if (a == "--data" || a.rfind("--data=", 0) == 0) {
      o.dataDir = value("--data");
      if (o.dataDir.empty()) UsageError("option --data needs a folder");
    } else if (a == "--dot") {
      o.dot = true;
    } else if (a == "--trace" || a.rfind("--trace=", 0) == 0) {
      o.trace = value("--trace");
      if (o.trace.empty()) UsageError("option --trace needs a file name");
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      UsageError("unknown option '" + a + "'");
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) UsageError("missing command");
  o.command = rest[0];
  if (o.command != "run" && o.command != "tree" && o.command != "check")
    UsageError("unknown command '" + o.command + "'");
  if (o.dot && o.command != "tree") UsageError("--dot applies to tree only");
  if (!o.trace.empty() && o.command != "run") UsageError("--trace applies to run only");
  if (rest.size() < 2) UsageError("missing FILE");
  if (rest.size() > 2) UsageError("too many arguments");
  o.file = rest[1];
  return o;
}

bool ReadAll(const std::string& file, std::string& text) {
  if (file == "-") return ReadStream(stdin, text);
  return ReadFileBytes(file, text);
}

// The error's message, then the source line with a caret under the column.
void ReportScriptError(const EScriptError& e) {
  Write(stderr, e.Message + "\n");
  std::string line = GetErrorLine(e);
  while (!line.empty() && (line.front() == '\n' || line.front() == '\r')) line.erase(0, 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty() || e.ErrorPos.Col < 1 || line.find('\r') != std::string::npos) return;
  // A window of the line around the column, so that a huge one-line script stays readable.
  size_t col = size_t(e.ErrorPos.Col - 1);
  if (col > line.size()) col = line.size();
  size_t from = col > 60 ? col - 60 : 0;
  size_t to = std::min(line.size(), col + 60);
  std::string shown = (from ? "..." : "") + line.substr(from, to - from) + (to < line.size() ? "..." : "");
  std::string caret(from ? 3 : 0, ' ');
  for (size_t i = from; i < col; ++i) caret += line[i] == '\t' ? '\t' : ' ';
  Write(stderr, "  " + shown + "\n  " + caret + "^\n");
}

TTessera* gRunning = nullptr;

extern "C" void OnInterrupt(int) {
  // Stop only stores two lock-free atomics, which is safe in a signal handler.
  if (gRunning) gRunning->Stop();
}

// The trace of a run: one line per call, in the order the calls start. A debug handler
// also makes every call take the checked path, so a trace doubles as the way to run a
// script without the engine's specialised paths.
class TTrace {
 public:
  ~TTrace() {
    if (file_ && file_ != stderr) std::fclose(file_);
  }
  bool Open(const std::string& name) {
    file_ = name == "-" ? stderr : std::fopen(name.c_str(), "wb");
    return file_ != nullptr;
  }
  void Attach(TTessera& engine) {
    engine.OnDebug = [this](TTessera*, TExpr* e) {
      line_ = std::to_string(e->Pos.Line);
      line_ += ':';
      line_ += std::to_string(e->Pos.Col);
      line_ += ' ';
      line_ += TTessera::NodeText(e);
      line_ += '\n';
      std::fwrite(line_.data(), 1, line_.size(), file_);
    };
  }
  // Before anything else goes to standard error, so that the trace comes first there.
  void Flush() {
    if (file_) std::fflush(file_);
  }

 private:
  std::FILE* file_ = nullptr;
  std::string line_;
};

void PrintTree(TExpr* node, int depth, std::string& out) {
  out.append(size_t(depth) * 2, ' ');
  out += TTessera::NodeText(node);
  out += '\n';
  if (node->Kind == TExprKind::Func)
    for (TExpr* a : static_cast<TFuncExpr*>(node)->Args) PrintTree(a, depth + 1, out);
  else if (node->Kind == TExprKind::Array)
    for (TExpr* a : static_cast<TArrayExpr*>(node)->Indices) PrintTree(a, depth + 1, out);
}

std::string DotLabel(const std::string& s) {
  std::string r;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += char(c);
    } else if (c == '\n') {
      r += "\\n";
    } else if (c == '\r') {
      r += "\\r";
    } else if (c < 32) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\\\x%02X", c);
      r += buf;
    } else {
      r += char(c);
    }
  }
  return r;
}

int PrintDot(TExpr* node, int& next, std::string& out) {
  int id = next++;
  out += "  n" + std::to_string(id) + " [label=\"" + DotLabel(TTessera::NodeText(node)) + "\"];\n";
  std::vector<TExpr*> kids;
  if (node->Kind == TExprKind::Func) {
    const TExprList& args = static_cast<TFuncExpr*>(node)->Args;
    kids.assign(args.begin(), args.end());
  }
  else if (node->Kind == TExprKind::Array) kids = static_cast<TArrayExpr*>(node)->Indices;
  for (TExpr* k : kids) {
    int kid = PrintDot(k, next, out);
    out += "  n" + std::to_string(id) + " -> n" + std::to_string(kid) + ";\n";
  }
  return id;
}

int Main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return ServeMain(argc - 1, argv + 1);
  TOptions opt = ParseArgs(argc, argv);
  std::string text;
  if (!ReadAll(opt.file, text)) {
    Write(stderr, "tss: cannot read " + opt.file + ": " + std::strerror(errno) + "\n");
    return 2;
  }
  TTessera engine;
  engine.Exceptions = true;
  engine.Blocking = true;
  TtssUtilsLib utils;
  TtssDemoLib demo;
  utils.SetScript(&engine);
  demo.SetScript(&engine);
  // The data libraries: data files always (in the current directory unless --data says
  // otherwise), the database when --db names one.
  TtssFileLib files;
  files.DataDir = opt.dataDir;
  files.SetScript(&engine);
  TtssDbLib db;
  if (!opt.db.empty()) {
    TtssDbConfig cfg;
    std::string error;
    if (opt.db.find(':') == std::string::npos || opt.db.rfind("./", 0) == 0 || opt.db.front() == '/') cfg.File = opt.db;
    else if (!ParseDbUrl(opt.db, cfg, error)) UsageError("invalid --db: " + error);
    db.SetConfig(cfg);
    db.SetScript(&engine);
  }
  engine.SetText(text);
  engine.Mode = opt.mode;
  if (opt.hasIncludePath) engine.SetIncludePath(opt.includePath);

  TTrace trace;
  if (!opt.trace.empty()) {
    if (!trace.Open(opt.trace)) {
      Write(stderr, "tss: cannot write " + opt.trace + ": " + std::strerror(errno) + "\n");
      return 2;
    }
    trace.Attach(engine);
  }

  try {
    if (opt.command == "run") {
      gRunning = &engine;
      std::signal(SIGINT, OnInterrupt);
      bool ok;
      try {
        ok = engine.Execute();
      } catch (...) {
        std::fwrite(engine.Output.data(), 1, engine.Output.size(), stdout);
        std::fflush(stdout);
        gRunning = nullptr;
        trace.Flush();
        throw;
      }
      gRunning = nullptr;
      trace.Flush();
      std::fwrite(engine.Output.data(), 1, engine.Output.size(), stdout);
      std::fflush(stdout);
      return ok ? 0 : 1;
    }
    engine.Compile();
    if (opt.command == "tree") {
      std::string out;
      if (opt.dot) {
        out = "digraph tss {\n  node [shape=box, fontname=\"monospace\"];\n";
        int next = 0;
        PrintDot(engine.Tree, next, out);
        out += "}\n";
      } else {
        PrintTree(engine.Tree, 0, out);
      }
      std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return 0;
  } catch (const EScriptError& e) {
    ReportScriptError(e);
    return 1;
  } catch (const EBreak&) {
    Write(stderr, "tss: break outside of a loop\n");
    return 2;
  } catch (const EContinue&) {
    Write(stderr, "tss: continue outside of a loop\n");
    return 2;
  } catch (const Exception& e) {
    Write(stderr, "tss: " + e.Message + "\n");
    return 2;
  } catch (const std::exception& e) {
    Write(stderr, std::string("tss: ") + e.what() + "\n");
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
