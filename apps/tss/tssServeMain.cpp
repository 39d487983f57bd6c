// tssServeMain.cpp - tss-serve, the page server's own executable. `tss serve` runs it
// (main.cpp), so that only serving loads the server's libraries (libmicrohttpd with
// GnuTLS, hiredis, libsodium) and every other command of tss starts without them.
#include <cstring>

#include "tssServe.h"

namespace tss {
int ToolMain(int argc, char** argv);  // main.cpp: the commands of tss
}

// `tss-serve --tool COMMAND ...` is tss's own command line, for the commands that need the
// web library (tss functions, tss check --web), which tss hands over to this program.
int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--tool") == 0) return tss::ToolMain(argc - 1, argv + 1);
  return tss::ServeMain(argc, argv);
}
