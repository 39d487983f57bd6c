// tssServeMain.cpp - tss-serve, the page server's own executable. `tss serve` runs it
// (main.cpp), so that only serving loads the server's libraries (libmicrohttpd with
// GnuTLS, hiredis, libsodium) and every other command of tss starts without them.
#include "tssServe.h"

int main(int argc, char** argv) { return tss::ServeMain(argc, argv); }
