// tssServe.h - the `serve` command of the tss program.
#pragma once

namespace tss {

// argv[0] is "serve"; returns the exit status.
int ServeMain(int argc, char** argv);

}  // namespace tss
