// tssHttpServer.cpp - the page server's start and stop, and the few rules its parts
// share: which files are pages, which are never served, and how client errors and
// warnings reach standard error.
#include "tssHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tssHttpServerInternal.h"
#include "tssIsapiLib.h"

namespace tss {

namespace {

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

// Names a site keeps beside its pages but never means to hand out: editor backups,
// include files and databases.
bool IsKeptBack(std::string_view name) {
  static constexpr std::string_view kSuffixes[] = {"~", ".swp", ".bak", ".tss", ".db", ".sqlite", ".sqlite3"};
  for (std::string_view s : kSuffixes)
    if (EndsWithNoCase(name, s)) return true;
  return false;
}

// A name that a cookie and a form field can both carry unchanged.
bool ValidBrandLabel(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (unsigned char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

}  // namespace

// An IP address in inet_ntop's form, as peers' addresses are written; "" when s is none.
std::string NormalAddress(const std::string& s) {
  unsigned char raw[sizeof(in6_addr)];
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, s.c_str(), raw) == 1) return inet_ntop(AF_INET, raw, text, sizeof text) ? text : "";
  if (inet_pton(AF_INET6, s.c_str(), raw) == 1) return inet_ntop(AF_INET6, raw, text, sizeof text) ? text : "";
  return std::string();
}

TtssWorkerExtension::~TtssWorkerExtension() = default;
std::string TtssWorkerExtension::TakeUnavailable(std::string&) { return {}; }

TtssHttpServer::TImpl::~TImpl() {
  if (tls) SSL_CTX_free(tls);
}

namespace {

std::string TlsError() {
  char buf[256] = "unknown error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

ssl_ctx_st* MakeTlsContext(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw Exception("cannot start TLS: " + TlsError());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  std::string error;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
    error = "cannot read the TLS certificate " + cert + ": " + TlsError();
  else if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    error = "cannot read the TLS key " + key + ": " + TlsError();
  else if (SSL_CTX_check_private_key(ctx) != 1)
    error = "the TLS key " + key + " does not belong to the certificate " + cert;
  if (!error.empty()) {
    SSL_CTX_free(ctx);
    throw Exception(error);
  }
  return ctx;
}

}  // namespace

void TtssHttpServer::TImpl::Warn(const std::string& msg) const {
  if (!opt.Quiet) Report(msg);
}

void TtssHttpServer::TImpl::Report(const std::string& msg) const {
  std::string line = "tss serve: " + msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A client can send malformed requests without end: each is counted, and standard error
// gets a line per minute at most, unless the operator asked to see every one.
void TtssHttpServer::TImpl::ClientError(std::string_view client, unsigned status, std::string_view reason) {
  if (opt.LogClientErrors) {
    Report("client error from " + std::string(client) + ": " + std::to_string(status) + " " + std::string(reason));
    return;
  }
  clientErrors.fetch_add(1, std::memory_order_relaxed);
}

void TtssHttpServer::TImpl::ClientErrorSummary() {
  const uint64_t n = clientErrors.exchange(0, std::memory_order_relaxed);
  if (n) Warn(std::to_string(n) + " malformed request" + (n == 1 ? "" : "s") + " refused (--log-client-errors shows each)");
}

bool TtssHttpServer::TImpl::IsPage(std::string_view file) const {
  for (const std::string& e : opt.Extensions)
    if (EndsWithNoCase(file, e)) return true;
  return false;
}

// Checked on the path as asked and on the file it resolved to, so a link with a plain
// name to a hidden file hides nothing, nor does a hidden name for a plain file show it.
bool TtssHttpServer::TImpl::IsHidden(std::string_view decodedPath, std::string_view file) const {
  auto segments = [&](std::string_view path, bool lastOnly) {
    size_t start = 0;
    while (start < path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string_view::npos) slash = path.size();
      const std::string_view name = path.substr(start, slash - start);
      const bool last = slash == path.size();
      if (!name.empty() && (!lastOnly || last)) {
        if (!opt.ServeHidden && name.front() == '.') return true;
        if (last && IsKeptBack(name) && !IsPage(name)) return true;
      }
      start = slash + 1;
    }
    return false;
  };
  if (segments(decodedPath, false)) return true;
  std::string_view inside = file;
  if (inside.size() > realRoot.size() && inside.compare(0, realRoot.size(), realRoot) == 0)
    inside.remove_prefix(realRoot.size());
  return segments(inside, false);
}

bool TtssHttpServer::TImpl::IsTrusted(std::string_view address) const {
  for (const std::string& t : trusted)
    if (t == address) return true;
  return false;
}

// X-Forwarded-For lists the hops, each proxy appending the peer it saw: the client is
// the rightmost address that is not one of ours (anything left of it the client itself
// may have written).
void TtssHttpServer::TImpl::ApplyForwarded(TWebRequest& rq) const {
  std::vector<std::string_view> hops;
  std::string_view proto;
  for (const TFieldList::TEntry& h : rq.Headers.Entries()) {
    if (SameText(h.Name, "X-Forwarded-For")) {
      std::string_view list = h.Value;
      while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view hop = list.substr(0, comma);
        while (!hop.empty() && (hop.front() == ' ' || hop.front() == '\t')) hop.remove_prefix(1);
        while (!hop.empty() && (hop.back() == ' ' || hop.back() == '\t')) hop.remove_suffix(1);
        hops.push_back(hop);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else if (SameText(h.Name, "X-Forwarded-Proto")) {
      proto = h.Value;
    }
  }
  for (size_t i = hops.size(); i-- > 0;) {
    const std::string address = NormalAddress(std::string(hops[i]));
    if (address.empty()) break;  // not an address: nothing further left is believed
    if (IsTrusted(address) && i > 0) continue;
    rq.RemoteAddr = address;
    rq.RemoteHost = address;
    break;
  }
  if (SameText(proto, "https")) rq.Https = "on";
  else if (SameText(proto, "http")) rq.Https = "off";
}

TtssHttpServer::TtssHttpServer(TtssServerOptions options) : impl_(std::make_unique<TImpl>(std::move(options))) {}

TtssHttpServer::~TtssHttpServer() { Shutdown(); }

uint16_t TtssHttpServer::Port() const { return impl_->port.load(std::memory_order_relaxed); }

void TtssHttpServer::ReopenAccessLog() {
  impl_->accessLog.Reopen();
  impl_->errorLog.Reopen();
}

void TtssHttpServer::Start() {
  TImpl& s = *impl_;
  char buf[PATH_MAX];
  struct stat st {};
  if (!::realpath(s.opt.Root.c_str(), buf) || ::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode))
    throw Exception("root is not a directory: " + s.opt.Root);
  s.realRoot = buf;
  if (s.opt.SessionSlots < 1 || s.opt.SessionSlots > 999) throw Exception("session slots must be 1..999");
  if (!ValidBrandLabel(s.opt.BrandLabel))
    throw Exception("invalid brand label '" + s.opt.BrandLabel + "': letters, digits, '-', '_' and '.' only");
  if (s.opt.ConnectionTimeoutSeconds < 1) throw Exception("the connection timeout must be at least 1 second");
  s.trusted.clear();
  for (const std::string& p : s.opt.TrustedProxies) {
    std::string a = NormalAddress(p);
    if (a.empty()) throw Exception("not an IP address: " + p + " (trusted proxy)");
    s.trusted.push_back(std::move(a));
  }
  SetSessionSlots(s.opt.SessionSlots);

  sockaddr_storage addr{};
  unsigned addrLen = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, s.opt.ListenAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(s.opt.Port);
    addrLen = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, s.opt.ListenAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(s.opt.Port);
    addrLen = sizeof(sockaddr_in6);
  } else {
    throw Exception("not an IP address: " + s.opt.ListenAddress);
  }
  if (s.opt.TlsCert.empty() != s.opt.TlsKey.empty()) throw Exception("TLS needs both a certificate and a key");
  if (!s.opt.TlsCert.empty()) s.tls = MakeTlsContext(s.opt.TlsCert, s.opt.TlsKey);
  s.accessLog.Open(s.opt.AccessLog);
  if (s.opt.ErrorLog.empty()) s.errorLog.OpenStderr();
  else s.errorLog.Open(s.opt.ErrorLog);
  // Incident numbers start somewhere new in every run, so two runs' numbers differ.
  s.incidents.store(uint32_t(std::time(nullptr)) * 2654435761u ^ uint32_t(::getpid()) << 16);

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int n = s.opt.Workers > 0 ? s.opt.Workers : int(cores);
  // Loops only move bytes and serve files, but every page costs its loop a hand-over and
  // a wake-up: with short pages the loops, not the workers, were the limit at a quarter
  // of the cores. More than eight gain nothing and spread accepts thinner.
  const unsigned loopCount = std::clamp(cores / 2, 1u, 8u);
  // Connections above the limit are still taken, up to a margin, so that they get a
  // prompt 503 instead of waiting unanswered in the listen queue.
  s.hardConnectionLimit = s.opt.MaxConnections + std::max(64u, s.opt.MaxConnections / 4);

  // With SO_REUSEPORT a second server on a taken port would share it instead of failing:
  // a plain bind first says whether the port is free.
  if (s.opt.Port != 0) {
    const int probe = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    bool free = probe >= 0 && ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                ::bind(probe, reinterpret_cast<sockaddr*>(&addr), addrLen) == 0;
    if (probe >= 0) ::close(probe);
    if (!free) throw Exception("cannot listen on " + s.opt.ListenAddress + ":" + std::to_string(s.opt.Port));
  }
  s.StartLoops(&addr, addrLen, loopCount);
  // Pages are served only once every worker has its engine.
  s.StartWorkers(n);
  s.RunLoops();
}

void TtssHttpServer::Shutdown() {
  TImpl& s = *impl_;
  if (s.shutDown) return;
  s.shutDown = true;
  s.StopLoops();
  s.StopWorkers();
  s.loops.clear();
  s.accessLog.Close();
  s.errorLog.Close();
}

}  // namespace tss
