// tssComp.h - the engine's header under its former name (engine/tssEngine.h), kept so
// that hosts which include it by that name build unchanged.
#pragma once
#include "../engine/tssEngine.h"
