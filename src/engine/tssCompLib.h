// tssCompLib.h - the function libraries' header under its former name
// (engine/tssEngineLib.h), kept so that hosts which include it by that name build
// unchanged.
#pragma once
#include "../engine/tssEngineLib.h"
