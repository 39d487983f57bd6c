// tssFileLib.h - TtssFileLib, data files for scripts: ReadFile, WriteFile, AppendFile,
// FileExists, DeleteFile and ListFiles, every name confined to one data folder. Names
// that are absolute, hold "..", a NUL byte, or lead out of the folder through a symbolic
// link are refused before anything is opened. WriteFile replaces a file atomically;
// AppendFile adds its text with one write, so appends from many threads or processes
// never interleave.
#pragma once
#include <cstddef>
#include <string>

#include <tessera/tessera.h>

#include "../dblib/tssDbExport.h"

namespace tss {

class TSS_DB_API TtssFileLib : public TtssLib {
 public:
  explicit TtssFileLib(TComponent* owner = nullptr);
  ~TtssFileLib() override;

  // The data folder; empty: none, and every function raises a run-time error saying so.
  std::string DataDir;
  // Bytes one read or write may move at most; more ends the call with a run-time error.
  size_t MaxFileSize = size_t(16) << 20;
  // What the error says when there is no data folder (a host names its own setting).
  std::string NoFolderHint = "no data folder is set";

 protected:
  void AddFunctions() override;
};

}  // namespace tss
