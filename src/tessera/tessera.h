// tessera.h - the one header a host includes: the engine component, function libraries
// and function components, the shipped libraries, values, and the script error classes.
// Installed as <prefix>/include/tessera/tessera.h with the headers it names beside it;
// in the source tree they resolve through the src/ include directory.
#pragma once
#include "platform/tssException.h"
#include "platform/tssVariant.h"
#include "platform/tssSysUtils.h"
#include "diagnostics/tssErrors.h"
#include "diagnostics/tssStrings.h"
#include "runtime/tssFunction.h"
#include "runtime/tssExpr.h"
#include "engine/tssEngine.h"
#include "engine/tssEngineLib.h"
#include "engine/tssVersion.h"
#include "utilslib/tssUtilsLib.h"
#include "demolib/tssDemoLib.h"
#include "shelllib/tssShellLib.h"
#include "stdlib/tssStdLib.h"
