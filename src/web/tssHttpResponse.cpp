// tssHttpResponse.cpp - the answers of the page server put into bytes: status lines,
// the headers every answer carries, the server's own short pages, and a page's answer
// from what its script left in the response object.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "tssHttpServerInternal.h"

namespace tss {

namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool ValidHeaderName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// A value must not end the header line or start another one.
bool ValidHeaderValue(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// "404" or "404 Not Found"; 0 when it is neither, or an interim status (1xx), which
// would make the answer two answers.
unsigned ParseStatus(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (s.size() < 3) return 0;
  unsigned v = 0;
  for (int i = 0; i < 3; ++i) {
    if (s[size_t(i)] < '0' || s[size_t(i)] > '9') return 0;
    v = v * 10 + unsigned(s[size_t(i)] - '0');
  }
  if (s.size() > 3 && s[3] != ' ') return 0;
  return v >= 200 && v <= 599 ? v : 0;
}

// The Date header's value, made once a second per thread.
const std::string& DateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = HttpDateUnix(int64_t(now));
  }
  return text;
}

// Error pages may quote a path the engine or the file system gave: the client sees it
// relative to the root.
void StripRoot(std::string& page, const std::string& realRoot) {
  if (realRoot.empty()) return;
  for (const std::string& root : {realRoot + "/", HtmlEscape(realRoot + "/")}) {
    size_t at = 0;
    while ((at = page.find(root, at)) != std::string::npos) page.erase(at, root.size());
  }
}

}  // namespace

const char* ReasonPhrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string ErrorPage(std::string_view message) {
  std::string page = "<html><body><p>";
  page += HtmlEscape(message);
  page += "</p></body></html>";
  return page;
}

void AppendHead(std::string& out, unsigned status, bool close, bool keepAliveHeader, int64_t length,
                std::string_view contentType, const THeaderList& headers) {
  char line[64];
  int n = std::snprintf(line, sizeof line, "HTTP/1.1 %u ", status);
  out.append(line, size_t(n));
  out += ReasonPhrase(status);
  out += "\r\nDate: ";
  out += DateNow();
  if (close) out += "\r\nConnection: close";
  else if (keepAliveHeader) out += "\r\nConnection: keep-alive";
  if (length >= 0) {
    n = std::snprintf(line, sizeof line, "\r\nContent-Length: %lld", static_cast<long long>(length));
    out.append(line, size_t(n));
  }
  if (!contentType.empty()) {
    out += "\r\nContent-Type: ";
    out += contentType;
  }
  out += "\r\nX-Content-Type-Options: nosniff";
  for (const auto& [name, value] : headers) {
    out += "\r\n";
    out += name;
    out += ": ";
    out += value;
  }
  out += "\r\n\r\n";
}

void ComposePageAnswer(TAnswer& answer, TtssServeResult& result, const TWebResponse& rs,
                       const std::string& file, const std::string& realRoot, std::string_view secureCookie,
                       void (*warn)(void*, const std::string&), void* warnCls) {
  constexpr const char* kHtml = "text/html; charset=utf-8";
  answer.Headers.clear();
  answer.ContentType = kHtml;
  if (result.StoreUnavailable) {
    answer.Status = 503;
    answer.Headers.emplace_back("Retry-After", "1");
    answer.Body = ErrorPage("Session store unavailable");
    return;
  }
  if (result.Outcome != TtssPageOutcome::poOK) {
    answer.Status = result.Outcome == TtssPageOutcome::poFileError ? 404 : 500;
    answer.Body = std::move(result.Body);
    // The error log has the whole message; the client gets the page without the root.
    StripRoot(answer.Body, realRoot);
    return;
  }
  unsigned status = rs.StatusCode >= 200 && rs.StatusCode <= 599 ? unsigned(rs.StatusCode) : 200;
  if (!rs.ContentType.empty()) answer.ContentType = rs.ContentType;
  const char* refusal = nullptr;
  bool cacheControl = false;
  for (const TFieldList::TEntry& h : rs.CustomHeaders.Entries()) {
    if (!ValidHeaderName(h.Name) || !ValidHeaderValue(h.Value)) {
      refusal = "Invalid response header";
      break;
    }
    if (SameText(h.Name, "Content-Type")) {
      answer.ContentType = h.Value;
    } else if (SameText(h.Name, "Status")) {
      status = ParseStatus(h.Value);
      if (!status) {
        refusal = "Invalid response status";
        break;
      }
    } else if (SameText(h.Name, "Content-Length") || SameText(h.Name, "Transfer-Encoding") ||
               SameText(h.Name, "Connection") || SameText(h.Name, "Date") ||
               SameText(h.Name, "X-Content-Type-Options")) {
      warn(warnCls, "page header left to the server: " + h.Name);
    } else {
      if (SameText(h.Name, "Cache-Control")) cacheControl = true;
      answer.Headers.emplace_back(h.Name, h.Value);
    }
  }
  if (!refusal && !ValidHeaderValue(answer.ContentType)) refusal = "Invalid response header";
  if (!refusal) {
    for (const TCookie& ck : rs.Cookies) {
      std::string text;
      if (!ck.Secure && !secureCookie.empty() && ck.Name == secureCookie) {
        TCookie secure = ck;
        secure.Secure = true;
        text = secure.SetCookieText();
      } else {
        text = ck.SetCookieText();
      }
      if (!ValidHeaderName(ck.Name) || !ValidHeaderValue(text)) {
        refusal = "Invalid response cookie";
        break;
      }
      answer.Headers.emplace_back("Set-Cookie", std::move(text));
    }
  }
  if (refusal) {
    warn(warnCls, std::string(refusal) + " from " + file);
    answer.Headers.clear();
    answer.ContentType = kHtml;
    answer.Status = 500;
    answer.Body = ErrorPage(refusal);
    return;
  }
  // A shared cache stores an answer that sets a cookie unless told not to: one client's
  // session must never be handed to another.
  if (!cacheControl && (result.UsedSession || !rs.Cookies.empty()))
    answer.Headers.emplace_back("Cache-Control", "private, no-store");
  answer.Status = status;
  answer.Body = std::move(result.Body);
}

}  // namespace tss
