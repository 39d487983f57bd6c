// tssHttpRequestParse.h - the request path of the page server that works on bytes only:
// URL path decoding and the mapping of a path to a file under the site root, and the
// parsers of query strings, urlencoded and multipart bodies and the Cookie header.
// The server and the request fuzzer share these; nothing here touches a socket.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "tssWebBroker.h"
#include "tssWebExport.h"

namespace tss {

// Bounds a request's decoded fields, so a small body cannot become a huge list.
struct TFieldLimits {
  size_t MaxFields = 10000;  // entries of one list (query, body or cookies)
};

// %XX decoding. Form-style decoding (plusIsSpace) also turns '+' into a space and keeps a
// malformed escape as it stands; strict decoding refuses it (returns false).
TSS_WEB_API bool PercentDecode(std::string_view in, std::string& out, bool plusIsSpace, bool strict);

// The inverse for a path sent back in a Location header: everything outside the
// unreserved characters and '/' is escaped, so no client byte reaches the header raw.
TSS_WEB_API std::string PercentEncodePath(std::string_view path);

// name=value pairs joined by '&', as in a query string or an urlencoded body. Pairs
// without a name are skipped. Returns false when the limit was reached (the list then
// holds the first MaxFields entries).
TSS_WEB_API bool ParseUrlEncoded(std::string_view text, TFieldList& into, const TFieldLimits& limits = {});

// The Cookie request header: name=value pairs joined by ';'. A value in double quotes
// loses them; nothing is percent-decoded (cookie values are opaque).
TSS_WEB_API bool ParseCookieHeader(std::string_view header, TFieldList& into, const TFieldLimits& limits = {});

// The value of a parameter of a header such as Content-Type ("boundary") or
// Content-Disposition ("name"), unquoted; empty when absent.
TSS_WEB_API std::string HeaderParam(std::string_view headerValue, std::string_view param);

// True when the media type of a Content-Type value (before any ';') equals type,
// ignoring case and surrounding blanks.
TSS_WEB_API bool IsMediaType(std::string_view contentType, std::string_view type);

// A multipart/form-data body with the boundary of contentType. Each part with a name
// becomes one entry whose value is the part's content (a file's bytes for a file part).
// Returns false on a body that does not follow the format or passes the limit; the
// entries read so far stay.
TSS_WEB_API bool ParseMultipart(std::string_view body, std::string_view contentType, TFieldList& into,
                                const TFieldLimits& limits = {});

// The body fields of a request by its Content-Type: urlencoded or multipart; any other
// type gives no fields. Returns false when the body was refused (malformed or too many).
TSS_WEB_API bool ParseBodyFields(std::string_view body, std::string_view contentType, TFieldList& into,
                                 const TFieldLimits& limits = {});

enum class TUrlPathStatus {
  upOK,
  upBadRequest,  // a malformed escape or a path that does not start with '/'
  upRefused      // a ".." segment or a NUL byte: answered as not found, never opened
};

// Decodes the path part of a request target (no query) strictly and refuses what could
// leave the root. decoded receives the decoded path, starting with '/'.
TSS_WEB_API TUrlPathStatus DecodeUrlPath(std::string_view rawPath, std::string& decoded);

enum class TFileMapStatus {
  fmFile,         // File names a regular file under the root
  fmRedirect,     // a directory named without its trailing slash
  fmNotFound      // missing, outside the root, not a regular file, or a directory without index
};

struct TFileMapping {
  TFileMapStatus Status = TFileMapStatus::fmNotFound;
  std::string File;  // the resolved real path (fmFile)
};

// Maps a decoded path (from DecodeUrlPath) to a file under realRoot, which must itself be
// a real path without trailing slash. Every candidate is resolved with realpath and must
// stay inside realRoot, so a symbolic link out of the root is not found. A directory
// serves index.tsp, else index.html.
TSS_WEB_API TFileMapping MapUrlPathToFile(const std::string& realRoot, std::string_view decodedPath);

}  // namespace tss
