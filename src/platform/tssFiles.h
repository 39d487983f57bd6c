// tssFiles.h - the file services the engine uses: reading a text file as lines, the way
// include files, chained scripts and page files are read.
#pragma once
#include <cstdio>
#include <string>

#include "platform/tssExport.h"

namespace tss {

// Reads the whole of an open stream as bytes. False on a read error.
TSS_API bool ReadStream(std::FILE* f, std::string& out);

// Reads the whole file as bytes. False when it cannot be opened or read (errno tells why).
TSS_API bool ReadFileBytes(const std::string& path, std::string& out);

// Reads the file and joins its lines again with CR LF after every line (a line ends at
// CR, LF or CR LF). False when the file cannot be opened or read.
TSS_API bool ReadTextLines(const std::string& path, std::string& out);

}  // namespace tss
