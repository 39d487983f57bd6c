// web.h - the web layer a host includes: the request, response and content producer
// framework, the web library with its sessions, the page producer and the page server.
#pragma once
#include "tessera/tessera.h"
#include "web/tssWebBroker.h"
#include "web/tssIsapiLib.h"
#include "web/tssPageProducer.h"
#include "web/tssRedisSessions.h"
