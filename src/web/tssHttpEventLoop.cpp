// tssHttpEventLoop.cpp - the event loops of the page server. Each loop has its own
// listening socket on the shared port (SO_REUSEPORT, so the kernel spreads new
// connections) and its own epoll set, and owns its connections from accept to close:
// it frames every request strictly (tssHttpFraming), maps it to a file, refuses what
// needs no page, sends static files, hands page requests to the workers and sends
// their answers. It enforces the connection limits: the count of open connections, the
// time a request head may take, idle time, and a page whose client left is stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tssHttpServerInternal.h"

namespace tss {

namespace {

constexpr std::string_view kTooManyConnections =
    "<html><body><p>Service Unavailable: too many connections</p></body></html>";
constexpr size_t kReadChunk = 64 * 1024;
// Bytes read and dropped after an answer that closes the connection, so the answer is
// not lost to a reset, and how long that may take.
constexpr uint64_t kLingerBytes = uint64_t(1) << 20;
constexpr int64_t kLingerNs = int64_t(2) * 1000000000;
constexpr int64_t kSweepNs = 200 * 1000000;

char gListenTag, gWakeTag;

}  // namespace

struct TConn {
  enum TState { csHead, csBody, csPage, csWrite, csLinger };
  enum TRoute { rtRefusal, rtStatic, rtPage };
  int Fd = -1;
  TLoop* Loop = nullptr;
  size_t Index = 0;  // in the loop's list
  TState State = csHead;
  uint32_t Events = 0;
  bool Over = false;    // opened above --max-connections: its request gets 503
  bool Served = false;  // has had a request
  bool Zombie = false;  // closed while its page runs: freed when the page returns
  bool Gone = false;    // the client left while its page ran
  bool Dead = false;    // freed: deleted once the events at hand are handled
  SSL* Tls = nullptr;   // with --tls-cert: the connection's TLS state
  ~TConn() {
    if (Tls) SSL_free(Tls);
  }
  bool TlsReadWantsWrite = false;  // a TLS read that must wait for the socket to take bytes
  std::string Client, ClientPort;
  int64_t HeadSince = 0;  // steady ns since when a request head is owed
  int64_t LastIo = 0;
  int64_t LingerUntil = 0;
  uint64_t Discarded = 0;

  std::string In;
  size_t InPos = 0;
  size_t Scanned = 0;  // bytes of In already searched for the end of the head

  // The request being served.
  bool InRequest = false;
  std::string Method, Target, Version, Referer, Agent, IfModifiedSince;
  bool HeadMethod = false, KeepAliveHeader = false, CloseAfter = false;
  bool BodyUnread = false;  // answered before the request was read to its end
  std::time_t Started = 0;
  TRoute Route = rtRefusal;
  bool Chunked = false;
  uint64_t BodyLeft = 0;
  TChunkedDecoder Chunks;
  std::string Body;
  TAnswer Answer;
  std::string File, Decoded;
  std::unique_ptr<TPageJob> Job;
  bool JobOut = false;

  // The answer being sent.
  std::string Out;
  size_t OutPos = 0;
  int FileFd = -1;
  off_t FileOff = 0;
  uint64_t FileLeft = 0;
  unsigned LogStatus = 0;
  uint64_t LogBytes = 0;
};

struct TLoop {
  TtssHttpServer::TImpl* S = nullptr;
  int Ep = -1, Listen = -1, Wake = -1;
  std::thread Thread;
  std::vector<TConn*> Conns;
  // Connections freed while a batch of events is handled: a later event of the same
  // batch may still name one.
  std::vector<TConn*> Graveyard;
  bool ListenPaused = false;
  bool Stopped = false;
  int64_t StopDeadline = 0;
  std::mutex DoneMutex;
  std::vector<TPageJob*> Done, Taken;
  char Buffer[kReadChunk];

  ~TLoop() {
    for (TConn* c : Graveyard) delete c;
    for (TConn* c : Conns) {
      if (c->Fd >= 0) ::close(c->Fd);
      delete c;
    }
    for (int fd : {Ep, Listen, Wake})
      if (fd >= 0) ::close(fd);
  }

  enum TStep { stWait, stNext, stClosed };

  void Main();
  void Accept(int64_t now);
  void OnEvent(TConn* c, uint32_t ev, int64_t now);
  void OnReadable(TConn* c, uint32_t ev, int64_t now);
  TStep Process(TConn* c, int64_t now);
  TStep ReadHead(TConn* c, int64_t now);
  TStep ReadBody(TConn* c, int64_t now);
  TStep FinishBody(TConn* c, int64_t now);
  TStep Flush(TConn* c, int64_t now);
  void Begin(TConn* c, const THttpHead& head);
  void Route(TConn* c, std::string_view target);
  void Refuse(TConn* c, unsigned status, std::string_view page, bool close = false);
  TStep RefuseNow(TConn* c, unsigned status, const char* reason, int64_t now, bool clientError = true);
  void QueueAnswer(TConn* c);
  void EndRequest(TConn* c);
  void PeerGone(TConn* c, bool reset);
  void Close(TConn* c);
  // Accepting again once the connections are below the hard limit (a full table pauses it).
  void ResumeListen();
  void Free(TConn* c);
  void Interest(TConn* c, uint32_t events);
  // recv and send, through TLS where the connection has it: > 0 bytes, 0 the peer
  // closed, -1 would block, -2 broken.
  ssize_t Recv(TConn* c, char* buf, size_t n);
  ssize_t Send(TConn* c, const char* buf, size_t n, int flags);
  void TakeDone(int64_t now);
  void Sweep(int64_t now);
  void BeginStop(int64_t now);
};

void TLoopDeleter::operator()(TLoop* loop) const { delete loop; }

void PageDone(TPageJob* job) {
  TLoop* loop = job->Loop;
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> lock(loop->DoneMutex);
    wasEmpty = loop->Done.empty();
    loop->Done.push_back(job);
  }
  if (wasEmpty) {
    const uint64_t one = 1;
    ssize_t n = ::write(loop->Wake, &one, sizeof one);
    (void)n;
  }
}

void TtssHttpServer::TImpl::StartLoops(const void* addr, unsigned addrLen, unsigned count) {
  const sockaddr* sa = static_cast<const sockaddr*>(addr);
  sockaddr_storage bound{};
  std::memcpy(&bound, sa, addrLen);
  for (unsigned i = 0; i < count; ++i) {
    TLoopPtr loop(new TLoop);
    loop->S = this;
    loop->Listen = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (loop->Listen < 0 || ::setsockopt(loop->Listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(loop->Listen, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        (sa->sa_family == AF_INET6 && ::setsockopt(loop->Listen, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
        ::bind(loop->Listen, reinterpret_cast<sockaddr*>(&bound), addrLen) != 0 || ::listen(loop->Listen, 1024) != 0)
      throw Exception("cannot listen on " + opt.ListenAddress + ":" + std::to_string(opt.Port) + ": " +
                      std::strerror(errno));
    if (i == 0) {
      // Port 0: the others join the port the first one was given.
      socklen_t len = sizeof bound;
      ::getsockname(loop->Listen, reinterpret_cast<sockaddr*>(&bound), &len);
      const uint16_t p = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
      port.store(p, std::memory_order_relaxed);
    }
    loop->Ep = ::epoll_create1(EPOLL_CLOEXEC);
    loop->Wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (loop->Ep < 0 || loop->Wake < 0) throw Exception(std::string("cannot start an event loop: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &gListenTag;
    ::epoll_ctl(loop->Ep, EPOLL_CTL_ADD, loop->Listen, &ev);
    ev.data.ptr = &gWakeTag;
    ::epoll_ctl(loop->Ep, EPOLL_CTL_ADD, loop->Wake, &ev);
    loops.push_back(std::move(loop));
  }
}

void TtssHttpServer::TImpl::StopLoops() {
  stopping.store(true, std::memory_order_release);
  for (auto& l : loops) {
    if (!l->Thread.joinable()) continue;
    const uint64_t one = 1;
    ssize_t n = ::write(l->Wake, &one, sizeof one);
    (void)n;
  }
  for (auto& l : loops)
    if (l->Thread.joinable()) l->Thread.join();
}

void TtssHttpServer::TImpl::RunLoops() {
  for (auto& l : loops) l->Thread = std::thread([lp = l.get()] { lp->Main(); });
}

void TLoop::Main() {
  epoll_event events[256];
  int64_t lastSweep = NowNs();
  for (;;) {
    const int n = ::epoll_wait(Ep, events, 256, int(kSweepNs / 1000000));
    const int64_t now = NowNs();
    for (int i = 0; i < n; ++i) {
      void* p = events[i].data.ptr;
      if (p == &gListenTag) {
        Accept(now);
      } else if (p == &gWakeTag) {
        uint64_t v;
        ssize_t r = ::read(Wake, &v, sizeof v);
        (void)r;
        if (!Stopped && S->stopping.load(std::memory_order_acquire)) BeginStop(now);
        TakeDone(now);
      } else {
        OnEvent(static_cast<TConn*>(p), events[i].events, now);
      }
    }
    if (now - lastSweep >= kSweepNs) {
      lastSweep = now;
      if (!Stopped && S->stopping.load(std::memory_order_acquire)) BeginStop(now);
      Sweep(now);
    }
    for (TConn* c : Graveyard) delete c;
    Graveyard.clear();
    if (Stopped && Conns.empty()) break;
  }
}

void TLoop::Accept(int64_t now) {
  for (int k = 0; k < 64; ++k) {
    if (S->openConnections.load(std::memory_order_relaxed) >= S->hardConnectionLimit) {
      // Beyond the margin connections wait in the listen queue; the sweep listens again.
      ::epoll_ctl(Ep, EPOLL_CTL_DEL, Listen, nullptr);
      ListenPaused = true;
      return;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(Listen, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new TConn;
    c->Fd = fd;
    c->Loop = this;
    c->Over = S->openConnections.fetch_add(1, std::memory_order_relaxed) >= S->opt.MaxConnections;
    c->HeadSince = now;
    c->LastIo = now;
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      c->ClientPort = std::to_string(ntohs(in->sin_port));
    } else if (addr.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      c->ClientPort = std::to_string(ntohs(in6->sin6_port));
    }
    c->Client = buf;
    if (S->tls) {
      c->Tls = SSL_new(S->tls);
      if (!c->Tls || SSL_set_fd(c->Tls, fd) != 1) {
        if (c->Tls) SSL_free(c->Tls);
        ::close(fd);
        delete c;
        S->openConnections.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      SSL_set_accept_state(c->Tls);
    }
    c->Index = Conns.size();
    Conns.push_back(c);
    c->Events = EPOLLIN | EPOLLRDHUP;
    epoll_event ev{};
    ev.events = c->Events;
    ev.data.ptr = c;
    ::epoll_ctl(Ep, EPOLL_CTL_ADD, fd, &ev);
    // A client usually sends its request with the handshake: read it now rather than
    // after another round of waiting.
    if (!c->Tls) OnReadable(c, EPOLLIN, now);
  }
}

void TLoop::Interest(TConn* c, uint32_t events) {
  if (c->Events == events || c->Fd < 0) return;
  c->Events = events;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = c;
  ::epoll_ctl(Ep, EPOLL_CTL_MOD, c->Fd, &ev);
}

ssize_t TLoop::Recv(TConn* c, char* buf, size_t n) {
  if (!c->Tls || c->State == TConn::csLinger) {
    for (;;) {
      const ssize_t r = ::recv(c->Fd, buf, n, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
  }
  ERR_clear_error();
  const int r = SSL_read(c->Tls, buf, int(n));
  if (r > 0) return r;
  switch (SSL_get_error(c->Tls, r)) {
    case SSL_ERROR_WANT_READ: return -1;
    case SSL_ERROR_WANT_WRITE:
      c->TlsReadWantsWrite = true;
      Interest(c, c->Events | EPOLLOUT);
      return -1;
    case SSL_ERROR_ZERO_RETURN: return 0;
    default: return -2;
  }
}

ssize_t TLoop::Send(TConn* c, const char* buf, size_t n, int flags) {
  if (!c->Tls) {
    for (;;) {
      const ssize_t r = ::send(c->Fd, buf, n, MSG_NOSIGNAL | flags);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
  }
  ERR_clear_error();
  const int r = SSL_write(c->Tls, buf, int(std::min<size_t>(n, size_t(1) << 30)));
  if (r > 0) return r;
  const int e = SSL_get_error(c->Tls, r);
  return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? -1 : -2;
}

void TLoop::OnEvent(TConn* c, uint32_t ev, int64_t now) {
  if (c->Zombie || c->Dead) return;
  if ((ev & EPOLLOUT) && c->TlsReadWantsWrite) {
    c->TlsReadWantsWrite = false;
    ev |= EPOLLIN;
    if (c->State != TConn::csWrite) Interest(c, c->Events & ~uint32_t(EPOLLOUT));
  }
  if (ev & (EPOLLERR | EPOLLHUP)) {
    // Broken, or closed both ways: nothing more can be read or sent.
    if (c->State == TConn::csPage) PeerGone(c, true);
    else Close(c);
    return;
  }
  if (ev & EPOLLOUT) {
    if (Process(c, now) == stClosed) return;
  }
  if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) OnReadable(c, ev, now);
}

void TLoop::OnReadable(TConn* c, uint32_t ev, int64_t now) {
  const size_t cap = S->headLimits.MaxHead + kReadChunk;
  // Decrypted bytes held by TLS raise no event: read them all.
  for (int k = 0; k < 16 || (c->Tls && SSL_pending(c->Tls) > 0); ++k) {
    if (c->State == TConn::csPage || c->State == TConn::csWrite) {
      // Requests sent ahead wait in the buffer, up to a bound; then only the client's
      // leaving is watched.
      if (c->In.size() - c->InPos >= cap) {
        Interest(c, (c->Events & EPOLLOUT) | EPOLLRDHUP);
        break;
      }
    }
    const ssize_t n = Recv(c, Buffer, sizeof Buffer);
    if (n > 0) {
      c->LastIo = now;
      if (c->State == TConn::csLinger) {
        c->Discarded += uint64_t(n);
        if (c->Discarded > kLingerBytes) {
          Close(c);
          return;
        }
        continue;
      }
      c->In.append(Buffer, size_t(n));
      if (Process(c, now) == stClosed) return;
      if (size_t(n) < sizeof Buffer && !(c->Tls && SSL_pending(c->Tls) > 0)) break;
      continue;
    }
    if (n == -1) break;
    PeerGone(c, n == -2);
    return;
  }
  if ((ev & EPOLLRDHUP) && c->State == TConn::csPage) PeerGone(c, false);
}

// The client closed its side (or the connection broke).
void TLoop::PeerGone(TConn* c, bool reset) {
  switch (c->State) {
    case TConn::csPage:
      if (!c->Gone) {
        c->Gone = true;
        ::epoll_ctl(Ep, EPOLL_CTL_DEL, c->Fd, nullptr);
        c->Events = 0;
        TtssHttpServer::TImpl::StopAbandoned(c->Job.get());
      }
      return;
    case TConn::csWrite:
      if (!reset) {
        // A client may close its side and still read the answer.
        c->CloseAfter = true;
        Interest(c, c->Events & EPOLLOUT);
        return;
      }
      Close(c);
      return;
    default:
      Close(c);
      return;
  }
}

TLoop::TStep TLoop::Process(TConn* c, int64_t now) {
  for (;;) {
    TStep step = stWait;
    switch (c->State) {
      case TConn::csHead: step = ReadHead(c, now); break;
      case TConn::csBody: step = ReadBody(c, now); break;
      case TConn::csWrite: step = Flush(c, now); break;
      case TConn::csPage:
      case TConn::csLinger: return stWait;
    }
    if (step != stNext) return step;
  }
}

TLoop::TStep TLoop::ReadHead(TConn* c, int64_t now) {
  if (c->InPos > 0) {
    c->In.erase(0, c->InPos);
    c->Scanned = c->Scanned > c->InPos ? c->Scanned - c->InPos : 0;
    c->InPos = 0;
  }
  if (c->In.empty()) return stWait;
  if (Stopped) {
    Close(c);
    return stClosed;
  }
  const THeadLimits& lim = S->headLimits;
  // Parse only once the head can be whole: a head trickled in byte by byte is searched
  // once, not parsed at every byte.
  const size_t from = c->Scanned >= 2 ? c->Scanned - 2 : 0;
  std::string_view rest = std::string_view(c->In).substr(from);
  const bool ended = rest.find("\n\r\n") != std::string_view::npos || rest.find("\n\n") != std::string_view::npos;
  c->Scanned = c->In.size();
  if (!ended && c->In.size() < lim.MaxHead &&
      (c->In.size() <= lim.MaxRequestLine + 1 || std::memchr(c->In.data(), '\n', c->In.size())))
    return stWait;
  THttpHead head;
  const THeadResult r = ParseRequestHead(c->In, head, lim);
  if (r.Parse == THeadParse::hpIncomplete) return stWait;
  if (r.Parse == THeadParse::hpRefused) {
    c->InRequest = true;
    c->Started = std::time(nullptr);
    c->Method.clear();
    c->Target.clear();
    c->Version.clear();
    return RefuseNow(c, r.Status, r.Reason, now);
  }
  Begin(c, head);
  c->InPos = head.HeadSize;
  c->Scanned = 0;
  if (c->State == TConn::csWrite) {
    // Refused before its body: what follows the head is not read.
    c->In.clear();
    c->InPos = 0;
    c->BodyUnread = true;
  }
  return stNext;
}

// An answer that cannot wait for the rest of the request: the connection closes after it.
TLoop::TStep TLoop::RefuseNow(TConn* c, unsigned status, const char* reason, int64_t now, bool clientError) {
  (void)now;
  if (clientError) S->ClientError(c->Client, status, reason);
  c->CloseAfter = true;
  c->BodyUnread = true;
  c->Answer.Set(status, ErrorPage(ReasonPhrase(status)));
  c->In.clear();
  c->InPos = 0;
  QueueAnswer(c);
  return stNext;
}

void TLoop::Refuse(TConn* c, unsigned status, std::string_view page, bool close) {
  c->Route = TConn::rtRefusal;
  c->Answer.Set(status, std::string(page));
  if (close) c->CloseAfter = true;
}

void TLoop::Begin(TConn* c, const THttpHead& head) {
  c->InRequest = true;
  c->Started = std::time(nullptr);
  c->HeadSince = 0;
  c->Method.assign(head.Method);
  c->Target.assign(head.Target);
  c->Version.assign(head.Version);
  c->HeadMethod = head.Method == "HEAD";
  c->BodyUnread = false;
  c->CloseAfter = !head.KeepAlive || head.CloseAfter || Stopped;
  c->KeepAliveHeader = head.Minor == 0 && head.KeepAlive;
  c->Referer.clear();
  c->Agent.clear();
  c->IfModifiedSince.clear();
  for (const auto& [name, value] : head.Fields) {
    if (SameText(name, "Referer")) c->Referer.assign(value);
    else if (SameText(name, "User-Agent")) c->Agent.assign(value);
    else if (SameText(name, "If-Modified-Since")) c->IfModifiedSince.assign(value);
  }
  c->Chunked = head.Chunked;
  c->BodyLeft = head.HasLength ? head.Length : 0;
  c->Chunks = TChunkedDecoder();
  c->Body.clear();
  c->File.clear();
  c->Answer.Headers.clear();

  // A first request counts the connections again: those accepted at the same moment by
  // the other loops are known by now.
  if (!c->Served && !c->Over && S->openConnections.load(std::memory_order_relaxed) > S->opt.MaxConnections)
    c->Over = true;
  c->Served = true;
  if (c->Over) {
    Refuse(c, 503, kTooManyConnections, true);
  } else {
    Route(c, head.Path);
  }
  const bool bodyDue = c->Chunked || c->BodyLeft > 0;
  if (head.HasLength && head.Length > S->opt.MaxBody) {
    // The announced length is over the limit: answered before any of it is read.
    c->State = TConn::csWrite;
    Refuse(c, 413, "<html><body><p>Request Entity Too Large</p></body></html>", true);
    QueueAnswer(c);
    return;
  }
  if (c->Route == TConn::rtPage) {
    TPageJob* job = c->Job.get();
    if (!job) {
      c->Job = std::make_unique<TPageJob>();
      job = c->Job.get();
      job->Conn = c;
      job->Loop = this;
    }
    job->Request = TWebRequest();
    TWebRequest& rq = job->Request;
    for (const auto& [name, value] : head.Fields) rq.Headers.Add(std::string(name), std::string(value));
    rq.Method = c->Method;
    rq.ProtocolVersion = c->Version;
    rq.ServerProtocol = c->Version;
    const std::string_view path = head.Path;
    const size_t q = path.find('?');
    rq.URL.assign(path.substr(0, q));
    if (q != std::string_view::npos) rq.Query.assign(path.substr(q + 1));
    rq.PathTranslated = c->File;
    rq.PathInfo = c->Decoded;
    rq.ServerPort = std::to_string(S->port.load(std::memory_order_relaxed));
    rq.Https = c->Tls ? "on" : "off";
    std::string host = rq.GetFieldByName("Host");
    if (!host.empty() && host.front() == '[') host = host.substr(0, host.find(']') + 1);
    else host = host.substr(0, host.find(':'));
    rq.ServerName = host.empty() ? S->opt.ListenAddress : host;
    rq.RemoteAddr = c->Client;
    rq.RemoteHost = c->Client;
    rq.RemotePort = c->ClientPort;
    if (!S->trusted.empty() && S->IsTrusted(c->Client)) S->ApplyForwarded(rq);
    if (c->Body.capacity() < 65536 && c->BodyLeft) c->Body.reserve(size_t(std::min<uint64_t>(c->BodyLeft, 65536)));
  }
  if (bodyDue && head.ExpectContinue && c->Route != TConn::rtRefusal) {
    // A tiny write on a fresh answer path; a client that misses it sends the body anyway.
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    ssize_t n = Send(c, kContinue, sizeof kContinue - 1, 0);
    (void)n;
  }
  c->State = TConn::csBody;
}

void TLoop::Route(TConn* c, std::string_view target) {
  const size_t q = target.find('?');
  const std::string_view rawPath = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  std::string& decoded = c->Decoded;
  decoded.clear();
  switch (DecodeUrlPath(rawPath, decoded)) {
    case TUrlPathStatus::upBadRequest:
      S->ClientError(c->Client, 400, "malformed path");
      return Refuse(c, 400, kBadRequestPage);
    case TUrlPathStatus::upRefused:
      return Refuse(c, 404, kNotFoundPage);
    case TUrlPathStatus::upOK:
      break;
  }
  TFileMapping m = MapUrlPathToFile(S->realRoot, decoded);
  if (m.Status == TFileMapStatus::fmNotFound) return Refuse(c, 404, kNotFoundPage);
  if (m.Status == TFileMapStatus::fmRedirect) {
    std::string location = PercentEncodePath(decoded) + "/";
    // The query goes along only when it is plain printable text.
    bool plain = true;
    for (unsigned char ch : query)
      if (ch <= 0x20 || ch >= 0x7F) plain = false;
    if (!query.empty() && plain) location += "?" + std::string(query);
    Refuse(c, 301, "<html><body><p>Moved Permanently</p></body></html>");
    c->Answer.Headers.emplace_back("Location", std::move(location));
    return;
  }
  if (S->IsHidden(decoded, m.File)) return Refuse(c, 404, kNotFoundPage);
  c->File = std::move(m.File);
  const bool get = c->Method == "GET", head = c->HeadMethod, post = c->Method == "POST";
  if (!S->IsPage(c->File)) {
    if (!get && !head) {
      Refuse(c, 405, "<html><body><p>Method Not Allowed</p></body></html>");
      c->Answer.Headers.emplace_back("Allow", "GET, HEAD");
      return;
    }
    c->Route = TConn::rtStatic;
    return;
  }
  if (!get && !head && !post) {
    Refuse(c, 405, "<html><body><p>Method Not Allowed</p></body></html>");
    c->Answer.Headers.emplace_back("Allow", "GET, HEAD, POST");
    return;
  }
  c->Route = TConn::rtPage;
}

TLoop::TStep TLoop::ReadBody(TConn* c, int64_t now) {
  const std::string_view avail = std::string_view(c->In).substr(c->InPos);
  const bool keep = c->Route == TConn::rtPage;
  if (c->Chunked) {
    const TChunkedDecoder::TResult r = c->Chunks.Feed(avail, keep ? &c->Body : nullptr);
    c->InPos += c->Chunks.Consumed();
    if (r == TChunkedDecoder::crError) return RefuseNow(c, 400, c->Chunks.Error(), now);
    if (c->Chunks.DataSize() > S->opt.MaxBody) {
      c->Body.clear();
      c->Body.shrink_to_fit();
      return RefuseNow(c, 413, "body too large", now, false);
    }
    if (r == TChunkedDecoder::crMore) {
      if (c->InPos == c->In.size()) {
        c->In.clear();
        c->InPos = 0;
      }
      return stWait;
    }
  } else {
    const size_t n = size_t(std::min<uint64_t>(avail.size(), c->BodyLeft));
    if (keep) c->Body.append(avail.data(), n);
    c->BodyLeft -= n;
    c->InPos += n;
    if (c->InPos == c->In.size()) {
      c->In.clear();
      c->InPos = 0;
    }
    if (c->BodyLeft > 0) return stWait;
  }
  return FinishBody(c, now);
}

TLoop::TStep TLoop::FinishBody(TConn* c, int64_t now) {
  (void)now;
  switch (c->Route) {
    case TConn::rtRefusal:
      QueueAnswer(c);
      return stNext;
    case TConn::rtStatic: {
      TStaticFile f;
      const unsigned status = OpenStatic(c->File, c->IfModifiedSince, f);
      if (status == 404) {
        c->Answer.Set(404, std::string(kNotFoundPage));
        QueueAnswer(c);
        return stNext;
      }
      c->Answer.Headers.clear();
      c->Answer.Headers.emplace_back("Last-Modified", std::move(f.LastModified));
      c->Answer.Body.clear();
      c->Out.clear();
      c->OutPos = 0;
      if (status == 304) {
        c->Answer.Status = 304;
        AppendHead(c->Out, 304, c->CloseAfter, c->KeepAliveHeader, -1, {}, c->Answer.Headers);
        c->LogStatus = 304;
        c->LogBytes = 0;
      } else {
        AppendHead(c->Out, 200, c->CloseAfter, c->KeepAliveHeader, int64_t(f.Size), f.ContentType,
                   c->Answer.Headers);
        c->LogStatus = 200;
        if (c->HeadMethod) {
          ::close(f.Fd);
          c->LogBytes = 0;
        } else if (f.Size <= kReadChunk) {
          // A small file goes out with its head in one write.
          const size_t head = c->Out.size();
          c->Out.resize(head + size_t(f.Size));
          const ssize_t n = f.Size ? ::pread(f.Fd, c->Out.data() + head, size_t(f.Size), 0) : 0;
          ::close(f.Fd);
          if (n != ssize_t(f.Size)) {
            // Shorter than its length said: the answer cannot be sent whole.
            S->Warn("file truncated while it was sent: " + c->File);
            Close(c);
            return stClosed;
          }
          c->LogBytes = f.Size;
        } else {
          c->FileFd = f.Fd;
          c->FileOff = 0;
          c->FileLeft = f.Size;
          c->LogBytes = f.Size;
        }
      }
      c->State = TConn::csWrite;
      return stNext;
    }
    case TConn::rtPage: {
      TPageJob* job = c->Job.get();
      job->Request.Content = std::move(c->Body);
      c->Body = std::string();
      job->File = c->File;
      job->Gone.store(false, std::memory_order_relaxed);
      job->Runner.store(nullptr, std::memory_order_relaxed);
      c->State = TConn::csPage;
      c->JobOut = true;
      S->Submit(job);
      return stWait;
    }
  }
  return stWait;
}

void TLoop::QueueAnswer(TConn* c) {
  TAnswer& a = c->Answer;
  c->Out.clear();
  c->OutPos = 0;
  const bool noBody = a.Status == 304 || a.Status == 204;
  AppendHead(c->Out, a.Status, c->CloseAfter, c->KeepAliveHeader, noBody ? -1 : int64_t(a.Body.size()),
             noBody ? std::string_view() : std::string_view(a.ContentType), a.Headers);
  if (!c->HeadMethod && !noBody) c->Out += a.Body;
  c->LogStatus = a.Status;
  c->LogBytes = c->HeadMethod || noBody ? 0 : a.Body.size();
  a.Body.clear();
  c->State = TConn::csWrite;
}

TLoop::TStep TLoop::Flush(TConn* c, int64_t now) {
  for (;;) {
    while (c->OutPos < c->Out.size()) {
      const int more = c->FileLeft ? MSG_MORE : 0;
      const ssize_t n = Send(c, c->Out.data() + c->OutPos, c->Out.size() - c->OutPos, more);
      if (n == -1) {
        Interest(c, c->Events | EPOLLOUT);
        return stWait;
      }
      if (n < 0) {
        Close(c);
        return stClosed;
      }
      c->OutPos += size_t(n);
      c->LastIo = now;
    }
    if (!c->Tls || c->FileLeft == 0) break;
    // Through TLS a file goes in pieces through the output buffer, which stays put
    // while a write waits.
    const size_t want = size_t(std::min<uint64_t>(c->FileLeft, kReadChunk));
    c->Out.resize(want);
    c->OutPos = 0;
    const ssize_t n = ::pread(c->FileFd, c->Out.data(), want, c->FileOff);
    if (n <= 0) {
      S->Warn("file truncated while it was sent: " + c->File);
      Close(c);
      return stClosed;
    }
    c->Out.resize(size_t(n));
    c->FileOff += n;
    c->FileLeft -= uint64_t(n);
  }
  while (c->FileLeft > 0) {
    const size_t want = size_t(std::min<uint64_t>(c->FileLeft, uint64_t(1) << 20));
    const ssize_t n = ::sendfile(c->Fd, c->FileFd, &c->FileOff, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Interest(c, c->Events | EPOLLOUT);
        return stWait;
      }
      Close(c);
      return stClosed;
    }
    if (n == 0) {
      // The file got shorter while it was sent: the length announced cannot be met, and
      // only closing tells the client so.
      S->Warn("file truncated while it was sent: " + c->File);
      Close(c);
      return stClosed;
    }
    c->FileLeft -= uint64_t(n);
    c->LastIo = now;
  }
  EndRequest(c);
  if (c->CloseAfter) {
    // Input not read yet would make the close a reset that can destroy the answer:
    // shut the sending side and read what comes, for a while.
    char probe[1];
    const ssize_t n = ::recv(c->Fd, probe, 1, MSG_DONTWAIT | MSG_PEEK);
    if (c->Tls) SSL_shutdown(c->Tls);  // the close notice, as far as the socket takes it
    if (n == 0 || (n < 0 && !c->BodyUnread)) {
      Close(c);
      return stClosed;
    }
    ::shutdown(c->Fd, SHUT_WR);
    c->State = TConn::csLinger;
    c->LingerUntil = now + kLingerNs;
    c->In.clear();
    c->InPos = 0;
    Interest(c, EPOLLIN | EPOLLRDHUP);
    return stWait;
  }
  c->State = TConn::csHead;
  c->HeadSince = now;
  Interest(c, EPOLLIN | EPOLLRDHUP);
  return stNext;
}

void TLoop::EndRequest(TConn* c) {
  if (c->FileFd >= 0) {
    ::close(c->FileFd);
    c->FileFd = -1;
  }
  c->FileLeft = 0;
  if (c->InRequest && S->accessLog.On()) {
    TLogEntry e;
    e.Client = c->Client;
    e.Method = c->Method;
    e.Target = c->Target;
    e.Version = c->Version;
    e.Referer = c->Referer;
    e.Agent = c->Agent;
    e.Started = c->Started;
    e.Status = c->LogStatus;
    e.Bytes = c->LogBytes;
    S->accessLog.Write(FormatLogLine(e));
  }
  c->InRequest = false;
  c->Out.clear();
  c->OutPos = 0;
  if (c->Out.capacity() > 256 * 1024) c->Out.shrink_to_fit();
}

void TLoop::Close(TConn* c) {
  if (c->Tls) {
    SSL_free(c->Tls);
    c->Tls = nullptr;
  }
  if (c->Fd >= 0) {
    ::close(c->Fd);  // leaves the epoll set with it
    c->Fd = -1;
  }
  if (c->FileFd >= 0) {
    ::close(c->FileFd);
    c->FileFd = -1;
  }
  if (c->JobOut) {
    // The worker still holds the job: the connection goes when the page comes back.
    c->Zombie = true;
    if (!c->Gone) {
      c->Gone = true;
      TtssHttpServer::TImpl::StopAbandoned(c->Job.get());
    }
    return;
  }
  Free(c);
}

void TLoop::Free(TConn* c) {
  TConn* last = Conns.back();
  Conns[c->Index] = last;
  last->Index = c->Index;
  Conns.pop_back();
  c->Dead = true;
  Graveyard.push_back(c);
  S->openConnections.fetch_sub(1, std::memory_order_relaxed);
  ResumeListen();
}

void TLoop::ResumeListen() {
  if (!ListenPaused || Stopped || S->openConnections.load(std::memory_order_relaxed) >= S->hardConnectionLimit) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &gListenTag;
  ::epoll_ctl(Ep, EPOLL_CTL_ADD, Listen, &ev);
  ListenPaused = false;
}

void TLoop::TakeDone(int64_t now) {
  {
    std::lock_guard<std::mutex> lock(DoneMutex);
    Taken.swap(Done);
  }
  for (TPageJob* job : Taken) {
    TConn* c = job->Conn;
    c->JobOut = false;
    if (c->Zombie || c->Gone) {
      if (c->Fd >= 0) ::close(c->Fd);
      c->Fd = -1;
      Free(c);
      continue;
    }
    if (Stopped) c->CloseAfter = true;
    c->Answer = std::move(job->Answer);
    job->Answer = TAnswer();
    job->Request = TWebRequest();
    QueueAnswer(c);
    if (Process(c, now) == stClosed) continue;
    // Requests sent ahead while the page ran may be waiting in the buffer.
    if (c->State == TConn::csHead && !(c->Events & EPOLLIN)) Interest(c, EPOLLIN | EPOLLRDHUP);
    if (c->State == TConn::csHead && c->Tls && SSL_pending(c->Tls) > 0) OnReadable(c, 0, now);
  }
  Taken.clear();
}

void TLoop::Sweep(int64_t now) {
  const int64_t timeout = int64_t(S->opt.ConnectionTimeoutSeconds) * 1000000000;
  std::vector<TConn*> expired;
  for (TConn* c : Conns) {
    bool close = false;
    if (!c->Zombie) {
      switch (c->State) {
        case TConn::csHead: close = c->HeadSince && now - c->HeadSince >= timeout; break;
        case TConn::csBody:
        case TConn::csWrite: close = now - c->LastIo >= timeout || (Stopped && now >= StopDeadline); break;
        case TConn::csLinger: close = now >= c->LingerUntil || now - c->LastIo >= timeout; break;
        case TConn::csPage: break;
      }
    }
    if (close) expired.push_back(c);
  }
  for (TConn* c : expired) Close(c);
  ResumeListen();
}

// Shutdown: nothing more is accepted; requests still arriving are dropped, pages that
// run finish and their answers go out, with the connection closed after them.
void TLoop::BeginStop(int64_t now) {
  Stopped = true;
  StopDeadline = now + int64_t(5) * 1000000000;
  if (!ListenPaused) ::epoll_ctl(Ep, EPOLL_CTL_DEL, Listen, nullptr);
  ::close(Listen);
  Listen = -1;
  std::vector<TConn*> arriving;
  for (TConn* c : Conns) {
    if (c->Zombie || c->State == TConn::csPage || c->State == TConn::csWrite) c->CloseAfter = true;
    else arriving.push_back(c);
  }
  for (TConn* c : arriving) Close(c);
}

}  // namespace tss
