// fuzz_common.h - helpers shared by the fuzz targets: the mode byte, and an engine set up
// as a host would (exceptions on, blocking, both libraries bound, no message box).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "demolib/tssDemoLib.h"
#include "engine/tssEngine.h"
#include "platform/tssSysUtils.h"
#include "tokenizer/tssTokenizer.h"
#include "utilslib/tssUtilsLib.h"

namespace tss::fuzz {

// The first input byte picks the tokenizer mode; the rest is the script text.
inline TTokenizerMode ModeOf(uint8_t b) {
  switch (b % 3) {
    case 0: return TTokenizerMode::tmNormal;
    case 1: return TTokenizerMode::tmHtmlASP;
    default: return TTokenizerMode::tmHtmlComment;
  }
}

inline std::string_view TextOf(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
}

// An engine with the utility and demo libraries bound. The libraries are members after
// the engine, so they are destroyed (and unbind) first, as in the tss command.
struct TFuzzEngine {
  TTessera engine;
  TtssUtilsLib utils;
  TtssDemoLib demo;

  TFuzzEngine(TTokenizerMode mode, std::string_view text) {
    engine.Exceptions = true;
    engine.Blocking = true;
    engine.OnErrorBox = [](const std::string&, const std::string&) {};
    utils.SetScript(&engine);
    demo.SetScript(&engine);
    RandSeed(20240601);  // the utility library reseeded from the clock: keep runs repeatable
    engine.SetText(text);
    engine.Mode = mode;
  }
};

}  // namespace tss::fuzz
