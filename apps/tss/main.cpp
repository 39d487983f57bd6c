// main.cpp - the tss command: run a script, check that it compiles, or print its
// compiled tree (as indented text or as a Graphviz graph); `repl` is the interactive
// session (tssRepl.cpp); `serve` runs the page server, the tss-serve program beside this
// one (tssServe.cpp).
// Exit status: 0 success, 1 script error (syntax or run time), 2 any other failure.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "dblib/tssDbLib.h"
#include "demolib/tssDemoLib.h"
#include "engine/tssEngine.h"
#include "engine/tssVersion.h"
#include "filelib/tssFileLib.h"
#include "platform/tssFiles.h"
#include "shelllib/tssShellLib.h"
#include "stdlib/tssStdLib.h"
#include "tssCheck.h"
#include "tssFunctionList.h"
#ifdef TSS_TOOL_WITH_WEB
#include "web/tssIsapiLib.h"
#endif
#include "tssConsole.h"
#include "tssRepl.h"
#include "runtime/tssRoutine.h"
#include "utilslib/tssUtilsLib.h"

namespace {

using namespace tss;

constexpr const char* kUsage =
    "Usage: tss run   [--mode normal|asp|comment] [--include-path DIR] [--trace FILE]\n"
    "                 [--db FILE|sqlite:FILE|postgresql://USER@HOST:PORT/DB] [--data DIR] FILE [ARG...]\n"
    "       tss FILE [ARG...]\n"
    "       tss tree  [--mode normal|asp|comment] [--include-path DIR] [--dot] FILE\n"
    "       tss check [--mode normal|asp|comment] [--include-path DIR] [--format text|gnu] [--web] FILE\n"
    "       tss serve [--root DIR] [--listen ADDR:PORT] [OPTION...]\n"
    "       tss functions [--markdown]\n"
    "       tss repl\n"
    "\n"
    "  run     compile and run FILE, writing what the script sends to standard output;\n"
    "          --trace writes each call as it starts (line:column and node) to FILE\n"
    "          (- for standard error). The words after FILE are the script's own\n"
    "          (ParamStr), options included; a FILE that names no command may stand\n"
    "          alone, as in a #!/usr/bin/env tss line. Include files are looked for\n"
    "          beside FILE unless --include-path is given. --db opens a database for\n"
    "          the Db functions (a plain FILE is SQLite), --data sets the folder of the\n"
    "          data-file functions (default: the current directory); tree and check\n"
    "          take --db too, for the names it adds (nothing is opened)\n"
    "  tree    compile FILE and print its compiled tree (--dot: as a Graphviz graph)\n"
    "  check   compile FILE only, reporting every syntax error it can find;\n"
    "          --format gnu prints them as FILE:LINE:COLUMN: message; --web checks\n"
    "          a page: the web functions and constants are known, mode asp by default\n"
    "  serve   serve the script pages and files under DIR over HTTP\n"
    "          (see 'tss serve --help')\n"
    "  functions  list every function scripts and pages can call, by library\n"
    "          (--markdown: as the tables of the language reference)\n"
    "  repl    an interactive session (also tss alone on a terminal)\n"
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
  std::vector<std::string> params;  // run: FILE, then the script's arguments
  bool gnu = false;  // check: FILE:LINE:COLUMN: message lines
  bool web = false;   // check, tree: a page of tss serve, with the web library
  bool modeGiven = false;
  std::string db;  // empty: no database
  std::string dataDir = ".";
};

bool IsCommand(const std::string& word) { return word == "run" || word == "tree" || word == "check"; }

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Being [[noreturn]], this can end a branch or a value-returning lambda without a dummy result
// after it.
[[noreturn]] void UsageError(const std::string& msg) {
  Write(stderr, "tss: " + msg + "\nTry 'tss --help' for more information.\n");
  std::exit(2);
}

TOptions ParseArgs(int argc, char** argv) {
  TOptions o;
  std::vector<std::string> rest;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Once run has its FILE, every word after it belongs to the script, options too.
    if (rest.size() == 2 && rest[0] == "run") {
      o.params.assign(argv + i, argv + argc);
      break;
    }
    if (a == "--" && !optionsEnded) {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || a == "-" || a.empty() || a[0] != '-') {
      // A script named where the command goes runs: an interpreter line gives the
      // program its file's path first.
      if (rest.empty() && !IsCommand(a) && IsRegularFile(a)) rest.push_back("run");
      rest.push_back(a);
      continue;
    }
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
      o.modeGiven = true;
      if (m == "normal") o.mode = TTokenizerMode::tmNormal;
      else if (m == "asp") o.mode = TTokenizerMode::tmHtmlASP;
      else if (m == "comment") o.mode = TTokenizerMode::tmHtmlComment;
      else UsageError("unknown mode '" + m + "' (normal, asp or comment)");
    } else if (a == "--include-path" || a.rfind("--include-path=", 0) == 0) {
      o.includePath = value("--include-path");
      o.hasIncludePath = true;
    } else if (a == "--web") {
      o.web = true;
    } else if (a == "--format" || a.rfind("--format=", 0) == 0) {
      std::string f = value("--format");
      if (f == "gnu") o.gnu = true;
      else if (f != "text") UsageError("unknown format '" + f + "' (text or gnu)");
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
    } else {
      UsageError("unknown option '" + a + "'");
    }
  }
  if (rest.empty()) UsageError("missing command");
  o.command = rest[0];
  if (!IsCommand(o.command))
    UsageError("unknown command '" + o.command + "'");
  if (o.dot && o.command != "tree") UsageError("--dot applies to tree only");
  if (!o.trace.empty() && o.command != "run") UsageError("--trace applies to run only");
  if (o.gnu && o.command != "check") UsageError("--format applies to check only");
  if (o.web && o.command == "run") UsageError("--web applies to check and tree only");
  // A page as tss serve reads it, unless the mode is named.
  if (o.web && !o.modeGiven) o.mode = TTokenizerMode::tmHtmlASP;
  if (rest.size() < 2) UsageError("missing FILE");
  if (rest.size() > 2) UsageError("too many arguments");
  o.file = rest[1];
  o.params.insert(o.params.begin(), o.file);
  return o;
}

bool ReadAll(const std::string& file, std::string& text) {
  if (file == "-") return ReadStream(stdin, text);
  return ReadFileBytes(file, text);
}

// A file of tss run (and of check and tree, so they agree with it) may start with a
// "#!" line naming its interpreter, as shell tools do. It becomes a "//" comment of the
// same length, so every position and line number stays that of the file. Pages and host
// texts are left alone: in them "#!" is text or an error.
void SkipInterpreterLine(std::string& text, TTokenizerMode mode) {
  const size_t at = ByteOrderMarkLength(text);
  if (mode == TTokenizerMode::tmNormal && text.compare(at, 2, "#!") == 0) text.replace(at, 2, "//");
}

// tss serve runs tss-serve from the folder this program is in (the real file, whatever
// link ran it), with the same arguments and process: signals, status and standard
// streams are the server's own.
// With tool set, tss-serve runs one of the commands of tss instead (the same words), with the
// web library at hand.
int RunServer(int argc, char** argv, const char* tool = nullptr) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = "tss-serve";
  if (n > 0) {
    const std::string exe(self, size_t(n));
    path = exe.substr(0, exe.rfind('/') + 1) + "tss-serve";
  }
  std::vector<char*> args;
  args.push_back(const_cast<char*>("tss-serve"));
  if (tool) args.push_back(const_cast<char*>(tool));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(path.c_str(), args.data());
  Write(stderr, "tss: cannot run " + path + ": " + std::strerror(errno) + "\n");
  return 2;
}

// After a run the process ends without taking the engine and its libraries apart: the
// output is flushed and the system takes the memory back, which for a small script saves
// a tenth of its time. Not with a database open (its connection closes cleanly), and not
// under the sanitizers, whose leak check runs at a normal exit.
void QuickExit(int status, bool allowed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  allowed = false;
#endif
  if (!allowed) return;
  std::fflush(nullptr);
  std::_Exit(status);
}

// A signal handler takes no context argument, so the engine to stop is kept here. It is null
// except during Execute, and a SIGINT that arrives after the run finds nothing to stop.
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
  // Standard error belongs to the process and stays open; a file opened by name is closed, which
  // also writes out its buffer.
  ~TTrace() {
    if (file_ && file_ != stderr) std::fclose(file_);
  }
  bool Open(const std::string& name) {
    file_ = name == "-" ? stderr : std::fopen(name.c_str(), "wb");
    return file_ != nullptr;
  }
  // The handler captures this and writes to file_ unchecked: Open must have succeeded first, and
  // this object must stay in place while the engine can still make calls.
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

// Prints a node before its children, two spaces deeper per level. Kind decides the static_cast, so
// it has to agree with the node's real class; kinds other than Func and Array are printed as
// leaves.
void PrintTree(TExpr* node, int depth, std::string& out) {
  out.append(size_t(depth) * 2, ' ');
  out += TTessera::NodeText(node);
  out += '\n';
  if (node->Kind == TExprKind::Func)
    for (TExpr* a : static_cast<TFuncExpr*>(node)->Args) PrintTree(a, depth + 1, out);
  else if (node->Kind == TExprKind::Array)
    for (TExpr* a : static_cast<TArrayExpr*>(node)->Indices) PrintTree(a, depth + 1, out);
}

// Escapes text for a double-quoted Graphviz string. The loop uses unsigned char so that bytes from
// 128 up do not count as negative, and so below 32, but pass through unchanged.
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
      // A tab becomes two backslashes and x09, which Graphviz displays as \x09. That is 5
      // characters and the terminator, within the 8 of buf.
      std::snprintf(buf, sizeof buf, "\\\\x%02X", c);
      r += buf;
    } else {
      r += char(c);
    }
  }
  return r;
}

// Returns the number given to this node so that the caller can draw the edge to it. The counter
// next is shared by the whole recursion, which keeps numbers unique: a call with two leaf
// arguments gives n0, n1, the edge n0 -> n1, n2, then n0 -> n2.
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
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return RunServer(argc - 1, argv + 1);
#ifdef TSS_TOOL_WITH_WEB
  if (argc >= 2 && std::strcmp(argv[1], "functions") == 0) return FunctionsMain(argc - 1, argv + 1);
#else
  // What needs the web library runs in tss-serve, which has it: tss stays without it.
  if (argc >= 2 && std::strcmp(argv[1], "functions") == 0) return RunServer(argc, argv, "--tool");
#endif
  // The interactive session: asked for, or tss alone on a terminal (as lua and php -a);
  // without a terminal, tss alone stays the usage error it was.
  if (argc >= 2 && std::strcmp(argv[1], "repl") == 0) return ReplMain(argc - 1, argv + 1);
  if (argc == 1 && ::isatty(STDIN_FILENO)) return ReplMain(argc, argv);
  TOptions opt = ParseArgs(argc, argv);
  std::string text;
  if (!ReadAll(opt.file, text)) {
    Write(stderr, "tss: cannot read " + opt.file + ": " + std::strerror(errno) + "\n");
    return 2;
  }
  SkipInterpreterLine(text, opt.mode);
  TTessera engine;
  engine.Exceptions = true;
  engine.Blocking = true;
  TtssUtilsLib utils;
  TtssDemoLib demo;
  TtssStdLib stdlib;
  utils.SetScript(&engine);
  demo.SetScript(&engine);
  stdlib.SetScript(&engine);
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
  if (opt.hasIncludePath) {
    engine.SetIncludePath(opt.includePath);
  } else {
    // Include files beside the script, as the page server finds a page's. The folder is
    // the one the user named, so messages name the files the way the user would.
    const size_t slash = opt.file.rfind('/');
    if (slash != std::string::npos && opt.file != "-") engine.SetIncludePath(opt.file.substr(0, slash + 1));
  }
  // The program's scripts talk to the process: arguments, environment, input, status
  // (check and tree bind the library too, to compile what run would run).
  TtssShellLib shell;
  shell.Params = opt.params;
  // A prompt sent before input is awaited must be on the terminal first.
  if (::isatty(STDIN_FILENO)) shell.OnBeforeRead = [&engine] { WriteOutput(engine); };
  // A page has no shell: the web library instead, bound without a request.
#ifdef TSS_TOOL_WITH_WEB
  TtssIsapiLib web;
  if (opt.web) web.SetScript(&engine);
  else shell.SetScript(&engine);
#else
  if (opt.web) return RunServer(argc, argv, "--tool");
  shell.SetScript(&engine);
#endif
  // A page's layout includes read as pages here as under tss serve (its default --ext).
  engine.SetPageExtensions({".tsp"});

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
        WriteOutput(engine);
        gRunning = nullptr;
        trace.Flush();
        throw;
      }
      gRunning = nullptr;
      trace.Flush();
      WriteOutput(engine);
      const int status = shell.Halted ? shell.HaltCode : ok ? 0 : 1;
      QuickExit(status, opt.db.empty());
      return status;
    }
    if (opt.command == "check") {
      const std::vector<TCheckReport> reports = CheckText(engine, text, opt.file, DescribeScriptError);
      PrintCheckReports(reports, opt.gnu, stderr);
      return reports.empty() ? 0 : 1;
    }
    engine.Compile();
    if (opt.command == "tree") {
      std::string out;
      if (opt.dot) {
        out = "digraph tss {\n  node [shape=box, fontname=\"monospace\"];\n";
        int next = 0;
        PrintDot(engine.Tree, next, out);
        // Script routines: a header box above each body.
        if (const auto* routines = tss::detail::ScriptRoutines(engine))
          for (tss::detail::TRoutineFunc* r : *routines) {
            const int head = next++;
            out += "  n" + std::to_string(head) + " [label=\"" + DotLabel(r->Header()) + "\", shape=ellipse];\n";
            const int body = PrintDot(r->Body, next, out);
            out += "  n" + std::to_string(head) + " -> n" + std::to_string(body) + ";\n";
          }
        out += "}\n";
      } else {
        PrintTree(engine.Tree, 0, out);
        if (const auto* routines = tss::detail::ScriptRoutines(engine))
          for (tss::detail::TRoutineFunc* r : *routines) {
            out += r->Header() + '\n';
            PrintTree(r->Body, 1, out);
          }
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

namespace tss {
int ToolMain(int argc, char** argv) { return Main(argc, argv); }
}  // namespace tss

#ifndef TSS_TOOL_WITH_WEB
int main(int argc, char** argv) { return Main(argc, argv); }
#endif
