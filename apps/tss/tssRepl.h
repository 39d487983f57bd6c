// tssRepl.h - the `repl` command of the tss program: an interactive session.
#pragma once

namespace tss {

// argv[0] is "repl"; returns the exit status.
int ReplMain(int argc, char** argv);

}  // namespace tss
