// tssIsapiLib_test.cpp - the web library's request binding and its web functions:
// registration, key lookups, form fields, cookies and headers with their refusals,
// page-file facts, host handlers, and calls while no request is bound.
#include "web/tssIsapiLib.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace tss {
namespace {

double gNow = 45000.5;  // noon of a day with a five-digit day number
// Reads gNow at each call, so expected expiry times can be computed exactly from the same
// variable.
double TestClock() { return gNow; }

// The connection table and its counter are global and outlive a test. Without this reset, checks
// on slot 1 or on a SID of 1 would depend on which tests ran before. The lock is the one declared
// for that shared state.
void ResetTable() {
  std::lock_guard<tssCriticalSectionType> lock(tssCriticalSection);
  for (TtssConnUser& u : arrConnUser) u = TtssConnUser{};
  iGlobConnectionCount = 0;
}

struct IsapiLibTest : ::testing::Test {
  // Fills the request but does not bind it. Tests first add the fields, cookies or paths they need
  // and then call Bind, because the library takes those over at that moment.
  void SetUp() override {
    gNow = 45000.5;
    SetWebClock(&TestClock);
    ResetTable();
    lib.SetScript(&e);
    rq.Method = "POST";
    rq.URL = "/app/page.tss";
    rq.ScriptName = "/app";
    rq.PathInfo = "/page.tss";
    rq.Query = "q=1";
    rq.Content = "a=1&b=2";
    rq.RemoteAddr = "127.0.0.7";
    rq.RemoteHost = "client.example";
    rq.PathTranslated = "/srv/www/app/page.tss";
    rq.Headers.Add("Host", "example.org");
    rq.Headers.Add("Authorization", "Basic dTpw");
    rq.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
    rq.Headers.Add("From", "me@example.org");
    rq.Headers.Add("Referer", "http://example.org/");
    rq.Headers.Add("Title", "T");
    rq.Headers.Add("User-Agent", "UA/1");
    rq.Headers.Add("Accept-Language", "de");
  }
  void TearDown() override {
    // The clock and the table are global, so both are put back for whatever test runs next.
    SetWebClock(nullptr);
    ResetTable();
  }
  // Hands over the addresses of rq and rs, so the tests see what the functions write to rs. It may
  // be called repeatedly, each time starting a new request.
  TtssSessionState Bind() { return lib.InitIsapiSession(&rq, &rs); }
  // The value of one expression, through a global the script assigns.
  Variant Eval(const std::string& expr) {
    // R is emptied first, so a value left by an earlier expression cannot pass for this one's
    // result. An expression that yields nothing reads as empty.
    e.SetGlobal("R", Variant());
    e.SetText("R := " + expr);
    EXPECT_TRUE(e.Execute()) << expr;
    return e.GetGlobal("R")->Value;
  }
  std::string Str(const std::string& expr) { return Eval(expr).AsString(); }
  std::string Run(const std::string& text) {
    e.SetText(text);
    EXPECT_TRUE(e.Execute()) << text;
    return e.Output;
  }
  // Catches runtime errors only; another kind of exception leaves the helper and fails the test.
  // The text "(no error)" equals none of the expected messages, so a call that was wrongly
  // accepted shows up as a mismatch.
  std::string RunError(const std::string& text) {
    e.SetText(text);
    try {
      e.Execute();
    } catch (const ERuntimeError& err) {
      return err.ErrorText;
    }
    return "(no error)";
  }

  TTessera e;
  TtssIsapiLib lib;
  TWebRequest rq;
  TWebResponse rs;
};

TEST_F(IsapiLibTest, RegistersSevenFunctionsInOrderWithTheirPatterns) {
  struct Row {
    const char* name;
    int32_t result;
    std::vector<std::vector<int32_t>> patterns;
  };
  const Row rows[] = {
      {"WEBREQUEST", 25, {{16}}},
      {"WEBRESPONSE", 1, {{16, 16}}},
      {"COOKIE", 17, {{16}, {16, 16}, {16, 16, 12}, {16, 16, 12, 16}}},
      {"SCRIPTDOC", 31, {{16}}},
      {"TSSUSER", 31, {{16}, {16, 31}}},
      {"FORMVAR", 17, {{16}, {16, 16}}},
      {"TSSCUSTOM", 31, {{287}}},
      // Extensions, after the seven.
      {"SESSIONVAR", 31, {{16}, {16, 31}}},
      {"SESSIONEND", 1, {{}}},
      {"SESSIONRENEW", 1, {{}}},
      {"REDIRECT", 1, {{16}, {16, 4}}},
      {"CSRFTOKEN", 16, {{}}},
      {"CSRFFIELD", 16, {{}}},
      {"CSRFCHECK", 2, {{}, {16}}},
  };
  ASSERT_EQ(lib.OwnFunctions.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const TFunction* f = lib.OwnFunctions[i];
    EXPECT_EQ(f->Name, rows[i].name);
    EXPECT_EQ(f->ResultType, rows[i].result) << rows[i].name;
    ASSERT_EQ(f->Patterns.size(), rows[i].patterns.size()) << rows[i].name;
    for (size_t p = 0; p < f->Patterns.size(); ++p) {
      std::vector<int32_t> got;
      for (int k = 0; k < f->Patterns[p]->Count; ++k) got.push_back(f->Patterns[p]->GetType(k));
      EXPECT_EQ(got, rows[i].patterns[p]) << rows[i].name << " pattern " << p;
    }
  }
}

TEST_F(IsapiLibTest, DefinesTheNineGlobalConstants) {
  // Four values are sent without a separator, so "-1019" reads as -1, 0, 1 and 9 for tsstateLOFF,
  // tsstateNLI, tsstateGLI and tsstatePRF. The tests below meet 1, 9 and 12 again as SSTATE
  // values.
  EXPECT_EQ(Run("Send(TSS_ISAPILIB_VER, '|', tsstateLOFF, tsstateNLI, tsstateGLI, tsstatePRF, '|', tsstateULI, "
                "'|', tsstateNAT, '|', tsstateVIP, '|', tsstateSU)"),
            "1.00 - 10.1.00|-1019|10|12|20|100");
  // Constants: a script cannot assign them.
  e.SetText("tsstateSU := 1");
  EXPECT_ANY_THROW(e.Execute());
}

TEST_F(IsapiLibTest, WebRequestSelectsByKeyPosition) {
  // This header makes the fallback visible. AGENT occurs inside USERAGENT but does not start it,
  // so the lookup must pass over that key and reach this header. Matching anywhere in a key would
  // give "UA/1" instead.
  rq.Headers.Add("agent", "from-server-lookup");
  Bind();
  // Keys ignore case, and a leading part is enough: PATH selects PATHINFO. A key that begins none
  // of the built-in names is looked up among the headers, as with Accept-Language, or as a server
  // variable, as with REQUEST_METHOD. If that finds nothing, the result is an empty string and not
  // an error.
  struct Row {
    const char* key;
    const char* value;
  } rows[] = {
      {"host", "example.org"},
      {"HOST", "example.org"},
      {"AUTH", "Basic dTpw"},  // a prefix of AUTHORIZATION
      {"Authorization", "Basic dTpw"},
      {"CONTENTLENGTH", "a=1&b=2"},  // the body itself
      {"contenttype", "application/x-www-form-urlencoded"},
      {"from", "me@example.org"},
      {"PATH", "/page.tss"},
      {"pathinfo", "/page.tss"},
      {"REFERER", "http://example.org/"},
      {"remoteaddr", "127.0.0.7"},
      {"REMOTEHOST", "client.example"},
      {"scriptname", "/app"},
      {"TITLE", "T"},
      {"url", "/app/page.tss"},
      {"USERAGENT", "UA/1"},
      {"AGENT", "from-server-lookup"},  // inside USERAGENT, begins no key
      {"Accept-Language", "de"},
      {"REQUEST_METHOD", "POST"},
      {"query_string", "q=1"},
      {"TYPE", ""},  // inside CONTENTTYPE, no such header or variable
      {"", ""},
      {"NoSuchThing", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(Str(std::string("WebRequest('") + r.key + "')"), r.value) << r.key;
}

TEST_F(IsapiLibTest, WebRequestDateIsTheDateHeaderAsLocalDateTime) {
  Bind();
  // No Date header: the empty string.
  Variant none = Eval("WebRequest('DATE')");
  // The type is asserted first because the raw accessor below is meant for a string value.
  ASSERT_TRUE(none.IsString());
  EXPECT_EQ(none.RawStr(), "");

  // The first three rows are the three HTTP date forms of one instant: one has a two-digit year,
  // another pads the day with a space. The refused rows cover days that do not exist in their
  // month (29 Feb in 2023, but not in 2024), hour 24, a zone other than GMT, and text after a
  // complete date.
  struct Row {
    const char* header;
    const char* rfc1123;  // "" when the header must not parse
  } rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Thu, 29 Feb 2024 23:59:59 GMT", "Thu, 29 Feb 2024 23:59:59 GMT"},
      {"Sun, 31 Feb 1994 08:49:37 GMT", ""},
      {"Fri, 29 Feb 2023 08:49:37 GMT", ""},
      {"Sun, 06 Nov 1994 24:49:37 GMT", ""},
      {"Sun, 06 Nov 1994 08:49:37 CET", ""},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", ""},
      {"yesterday", ""},
      {"", ""},
  };
  for (const Row& r : rows) {
    // The request stays bound while its headers change, so each WebRequest call has to read them
    // afresh. Clearing leaves the row's header as the only one.
    rq.Headers.Clear();
    rq.Headers.Add("date", r.header);
    Variant v = Eval("WebRequest('date')");
    // An expected text means the result must be a date held as a double. Without one, it must be
    // an empty string, so a script can tell a bad date from a real one by its type.
    if (*r.rfc1123) {
      ASSERT_TRUE(v.IsDouble()) << r.header;
      // Back through the response's own date writer: the same instant.
      EXPECT_EQ(HttpDate(v.RawDouble()), r.rfc1123) << r.header;
    } else {
      ASSERT_TRUE(v.IsString()) << r.header;
      EXPECT_EQ(v.RawStr(), "") << r.header;
    }
  }
}

TEST_F(IsapiLibTest, FormVarReadsContentBeforeQueryAndWalksWithNext) {
  rq.ContentFields.Add("x", "1");
  rq.ContentFields.Add("X", "2");
  rq.QueryFields.Add("x", "3");
  rq.QueryFields.Add("y", "q");
  Bind();
  // The merged list is x=1, X=2, x=3, y=q. Names ignore case and the first match wins, so x gives
  // 1 each time. A second argument other than 'next' removes nothing, which is why the count is
  // still 4.
  EXPECT_EQ(Run("Send(FormVar('x'), FormVar('x', 'again'), FormVar('x', 'again'), FormVar('y'), '[', FormVar('z'), ']')"),
            "111q[]");
  EXPECT_EQ(lib.Fields.Count(), 4);
  e.Output.clear();
  // With 'next', in either case, each call returns the first x and removes it: 1 and 2 from the
  // content, then 3 from the query, then nothing. Only y is left.
  EXPECT_EQ(Run("Send(FormVar('x', 'next'), FormVar('x', 'NeXt'), FormVar('x', 'next'), '[', FormVar('x', 'next'), ']')"),
            "123[]");
  // The request's own lists are left as the server filled them.
  EXPECT_EQ(rq.ContentFields.Count(), 2);
  EXPECT_EQ(lib.Fields.Count(), 1);
}

TEST_F(IsapiLibTest, GetDelContentTakesTheFirstEntryAndRemovesIt) {
  rq.ContentFields.Add("n", "a");
  rq.QueryFields.Add("N", "b");
  Bind();
  // Names ignore case here too, so "N" takes the content entry n=a before the query entry N=b.
  // Once both are gone, the result is an empty string.
  EXPECT_EQ(lib.GetDelContent("N"), "a");
  EXPECT_EQ(lib.GetDelContent("n"), "b");
  EXPECT_EQ(lib.GetDelContent("n"), "");
}

TEST_F(IsapiLibTest, CookieReadsRequestCookiesAndSetsPlainOnes) {
  rq.CookieFields.Add("theme", "dark");
  Bind();
  const size_t before = rs.Cookies.size();  // the session cookie, if any, comes from the login
  EXPECT_EQ(Str("Cookie('THEME')"), "dark");
  EXPECT_EQ(Str("Cookie('missing')"), "");
  // The forms that set a cookie also return an empty string.
  EXPECT_EQ(Str("Cookie('a', 'b')"), "");
  EXPECT_EQ(Str("Cookie('c', 'd', 0.25)"), "");
  EXPECT_EQ(Str("Cookie('e', 'f', 2)"), "");
  // Asserted before the loop indexes the three new cookies.
  ASSERT_EQ(rs.Cookies.size(), before + 3);
  // Lifetimes in days. Without a third argument it is half a day, so with gNow at 45000.5 the
  // cookies expire at 45001.0, 45000.75 and 45002.5.
  const double expect[] = {0.5, 0.25, 2.0};
  const char* names[] = {"a", "c", "e"};
  for (size_t i = 0; i < 3; ++i) {
    const TCookie& c = rs.Cookies[before + i];
    EXPECT_EQ(c.Name, names[i]);
    EXPECT_DOUBLE_EQ(c.Expires, gNow + expect[i]);
    EXPECT_TRUE(c.Path.empty() && c.Domain.empty() && c.SameSite.empty());
    EXPECT_FALSE(c.Secure || c.HttpOnly);
  }
  EXPECT_EQ(rs.Cookies[before].Value, "b");
}

TEST_F(IsapiLibTest, WebResponseAddsACustomHeader) {
  Bind();
  Variant v = Eval("WebResponse('X-Mode', 'test')");
  EXPECT_TRUE(v.IsEmpty());
  // One entry must exist before its name and value are read by index.
  ASSERT_EQ(rs.CustomHeaders.Count(), 1);
  EXPECT_EQ(rs.CustomHeaders.Name(0), "X-Mode");
  EXPECT_EQ(rs.CustomHeaders.ValueAt(0), "test");
}

TEST_F(IsapiLibTest, HeaderInjectionIsRefusedAndTheResponseUnchanged) {
  Bind();
  const size_t cookies = rs.Cookies.size();
  // A carriage return or line feed ends a header line, so the text after it would become a header
  // of its own. In a cookie, a semicolon starts an attribute: 'v; Domain=evil.example' would set a
  // domain. An empty name is no token either. Names and values are refused with separate messages.
  struct Row {
    const char* call;
    const char* error;
  } rows[] = {
      {"WebResponse('X Mode', 'v')", "WebResponse: invalid header name (not an HTTP token)"},
      {"WebResponse('X-Mode:', 'v')", "WebResponse: invalid header name (not an HTTP token)"},
      {"WebResponse('', 'v')", "WebResponse: invalid header name (not an HTTP token)"},
      {"WebResponse('X-A' + #13 + #10 + 'Set-Cookie: s=1', 'v')", "WebResponse: invalid header name (not an HTTP token)"},
      {"WebResponse('X-A', 'v' + #13 + #10 + 'Set-Cookie: s=1')", "WebResponse: invalid character in the header value"},
      {"WebResponse('X-A', 'v' + #10)", "WebResponse: invalid character in the header value"},
      {"WebResponse('X-A', 'v' + #0 + 'w')", "WebResponse: invalid character in the header value"},
      {"Cookie('a;b', 'v')", "Cookie: invalid cookie name (not an HTTP token)"},
      {"Cookie('a=b', 'v', 1)", "Cookie: invalid cookie name (not an HTTP token)"},
      {"Cookie('a', 'v; Domain=evil.example')", "Cookie: invalid character in the cookie value"},
      {"Cookie('a', 'v,w')", "Cookie: invalid character in the cookie value"},
      {"Cookie('a', 'v' + #13 + #10 + 'X: y', 1)", "Cookie: invalid character in the cookie value"},
      {"Cookie('a', 'v' + #0)", "Cookie: invalid character in the cookie value"},
  };
  for (const Row& r : rows) EXPECT_EQ(RunError(std::string("x := 1;\r\n") + r.call), r.error) << r.call;
  // Checked after all the rows: a refused call must raise its error before anything is added to
  // the response.
  EXPECT_EQ(rs.CustomHeaders.Count(), 0);
  EXPECT_EQ(rs.Cookies.size(), cookies);
}

TEST_F(IsapiLibTest, RefusalIsPositionedAtTheCall) {
  Bind();
  e.SetText("x := 1;\r\n  WebResponse('X Y', 'v')");
  try {
    e.Execute();
    ADD_FAILURE() << "no error";
  } catch (const ERuntimeError& err) {
    EXPECT_EQ(err.ErrorPos.Line, 2);
  }
}

TEST_F(IsapiLibTest, ScriptDocGivesThePageFileFacts) {
  // A writable array, because mkdtemp replaces the six X characters in place.
  char dir[] = "/tmp/tssIsapiLibXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/page.tss";
  { std::ofstream(file) << "<%=1%>"; }
  // Set before Bind, which splits the path into folder and file name and takes the file's date.
  // The file must therefore already be written.
  rq.PathTranslated = file;
  Bind();
  // The size is set by hand after binding, to the 6 characters of the page text. ScriptDoc('size')
  // reports this field.
  lib.DocSize = 6;
  EXPECT_EQ(lib.DocPath, std::string(dir) + "/");
  EXPECT_EQ(lib.DocFileName, "page.tss");
  EXPECT_EQ(Eval("ScriptDoc('size')").AsInteger(), 6);
  EXPECT_EQ(Str("ScriptDoc('FILENAME')"), "page.tss");
  EXPECT_EQ(Str("ScriptDoc('path')"), std::string(dir) + "/");
  EXPECT_EQ(Str("ScriptDoc('name')"), "");  // inside FILENAME
  Variant date = Eval("ScriptDoc('DATE')");
  ASSERT_TRUE(date.IsDouble());
  // Written a moment ago: within a day of the platform's clock.
  EXPECT_NEAR(date.RawDouble(), Now(), 1.0);
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(file.c_str());
  rmdir(dir);

  // With a file that does not exist, the path is still split, and the date stays 0.
  rq.PathTranslated = "/no/such/dir/page.tss";
  Bind();
  EXPECT_EQ(lib.DocDate, 0.0);
  EXPECT_EQ(lib.DocPath, "/no/such/dir/");
}

TEST_F(IsapiLibTest, HandlersTakeOverEveryFunction) {
  // Each row names a handler as a pointer to member, a call that triggers it, and the pattern
  // index and argument count it must see. WebResponse gets the name 'X Y', which the built-in form
  // refuses, so the absence of an error shows that the handler ran in its place.
  struct Row {
    TOnEvalEvent TtssIsapiLib::*event;
    const char* call;
    int pat;
    int argc;
  } rows[] = {
      {&TtssIsapiLib::OnEvalRequest, "WebRequest('HOST')", 0, 1},
      {&TtssIsapiLib::OnEvalResponse, "WebResponse('X Y', 'bad')", 0, 2},
      {&TtssIsapiLib::OnEvalCookie, "Cookie('a', 'b', 3)", 2, 3},
      {&TtssIsapiLib::OnEvalScriptDoc, "ScriptDoc('size')", 0, 1},
      {&TtssIsapiLib::OnEvalTssUser, "tssUser('SID', 4)", 1, 2},
      {&TtssIsapiLib::OnEvalFormVar, "FormVar('x')", 0, 1},
      {&TtssIsapiLib::OnEvalIsapi, "tssCustom(1, 'a', 2.5, 4)", 0, 4},
  };
  Bind();
  for (const Row& r : rows) {
    int seenPat = -1, seenArgc = -1;
    TComponent* sender = nullptr;
    TTessera* scr = nullptr;
    // The handler captures this round's locals by reference, so it is cleared at the end of the
    // round, before they go out of scope. That also leaves the next row with only its own handler.
    lib.*r.event = [&](TComponent* s, TTessera* sc, int pat, TArgList* args, Variant& result) {
      sender = s;
      scr = sc;
      seenPat = pat;
      seenArgc = args->GetCount();
      // WebResponse returns nothing, so its handler may not give a value either.
      if (r.event != &TtssIsapiLib::OnEvalResponse) result = Variant("from handler");
    };
    EXPECT_EQ(Str(r.call), r.event == &TtssIsapiLib::OnEvalResponse ? "" : "from handler") << r.call;
    EXPECT_EQ(sender, &lib) << r.call;
    EXPECT_EQ(scr, &e) << r.call;
    EXPECT_EQ(seenPat, r.pat) << r.call;
    EXPECT_EQ(seenArgc, r.argc) << r.call;
    lib.*r.event = nullptr;
  }
  // Nothing of the built-in forms ran.
  EXPECT_EQ(rs.CustomHeaders.Count(), 0);
  // The tssUser call passed 4 for SID, so any other value here means the built-in form did not
  // store it.
  EXPECT_NE(lib.ConnUser.SID, 4);
}

TEST_F(IsapiLibTest, FormVarStillWalksAfterItsHandler) {
  rq.ContentFields.Add("x", "1");
  rq.ContentFields.Add("x", "2");
  Bind();
  lib.OnEvalFormVar = [](TComponent*, TTessera*, int, TArgList*, Variant& result) { result = Variant("h"); };
  EXPECT_EQ(Run("Send(FormVar('x', 'next'), FormVar('x', 'other'))"), "hh");
  // The handler decides the result, but 'next' still removes the first x. Had 'other' removed one
  // as well, nothing would be left to read here.
  EXPECT_EQ(lib.Fields.Value("x"), "2");
}

TEST_F(IsapiLibTest, TssCustomWithoutHandlerReturnsNothing) {
  Bind();
  EXPECT_TRUE(Eval("tssCustom(1, 'a', 2.5)").IsEmpty());
  // The form without arguments is accepted too, and also yields an empty value.
  EXPECT_TRUE(Eval("tssCustom").IsEmpty());
}

TEST_F(IsapiLibTest, WithNoRequestBoundFunctionsTouchNothing) {
  // The same script runs before a request is bound and after it is released. The reading and
  // setting calls must all give empty strings, so only the two brackets are printed, and
  // WebResponse must not raise an error.
  auto check = [&](const char* when) {
    EXPECT_EQ(Run("Send('[', WebRequest('HOST'), WebRequest('Accept-Language'), FormVar('x'), FormVar('x', 'next'), "
                  "Cookie('c'), Cookie('a', 'b'), Cookie('a', 'b', 1), ']'); WebResponse('X-A', 'b')"),
              "[]")
        << when;
    e.Output.clear();
  };
  // The request has matching data but is not bound yet, so an empty result cannot come from
  // missing fields.
  rq.ContentFields.Add("x", "1");
  rq.CookieFields.Add("c", "v");
  check("before InitIsapiSession");

  Bind();
  // Counted after binding, as the session may have set a cookie of its own.
  const size_t cookies = rs.Cookies.size();
  lib.EndIsapiSession();
  EXPECT_EQ(lib.Request, nullptr);
  EXPECT_EQ(lib.Response, nullptr);
  check("after EndIsapiSession");
  EXPECT_EQ(rs.Cookies.size(), cookies);
  EXPECT_EQ(rs.CustomHeaders.Count(), 0);
  // Ending the session drops the request and response but keeps the field list. FormVar therefore
  // has to go by the missing request, not by an empty list.
  EXPECT_EQ(lib.Fields.Value("x"), "1");  // 'next' removed nothing
}

TEST_F(IsapiLibTest, InitIsapiSessionReplacesThePreviousRequest) {
  rq.ContentFields.Add("a", "content");
  rq.QueryFields.Add("a", "query");
  rq.CookieFields.Add("k", "v");
  Bind();
  ASSERT_EQ(lib.Fields.Count(), 2);
  EXPECT_EQ(lib.Fields.ValueAt(0), "content");
  EXPECT_EQ(lib.Fields.ValueAt(1), "query");
  EXPECT_EQ(lib.CookieFields.Value("k"), "v");
  // A mark on the user record, to show that the next request starts with a fresh one.
  lib.ConnUser.UID = 77;

  TWebRequest other;
  // A path without a folder: the whole of it becomes the file name and the folder part stays
  // empty.
  other.PathTranslated = "other.tss";
  TWebResponse otherRs;
  lib.InitIsapiSession(&other, &otherRs);
  EXPECT_EQ(lib.Request, &other);
  EXPECT_EQ(lib.Response, &otherRs);
  EXPECT_TRUE(lib.Fields.Empty());
  EXPECT_TRUE(lib.CookieFields.Empty());
  EXPECT_EQ(lib.DocFileName, "other.tss");
  EXPECT_EQ(lib.DocPath, "");
  EXPECT_EQ(lib.ConnUser.UID, 0);
}

TEST_F(IsapiLibTest, CustomCommandCanDecideTheRequest) {
  lib.CustomCommand = "cmd";
  int calls = 0;
  // The handler runs only if the request has a field named by CustomCommand, and before a session
  // is resolved. SSTATE is 9, the value of tsstatePRF, on entry. Changing it, here to 12, settles
  // the request, and the library then creates no session.
  lib.OnCustomCommand = [&](TTessera* scr, TtssIsapiLib* l) {
    ++calls;
    EXPECT_EQ(scr, &e);
    EXPECT_EQ(l, &lib);
    EXPECT_EQ(l->ConnUser.SSTATE, 9);  // not decided yet
    l->ConnUser.SSTATE = 12;
  };
  // No such field: no call, and the session is resolved as usual.
  EXPECT_EQ(Bind(), TtssSessionState::dssOK);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(lib.ConnUser.SSTATE, 1);
  // The bind above created a session in slot 1. It has to be cleared, or the check below that the
  // slot is unused would fail.
  ResetTable();

  // Field names ignore case, so CMD matches the command "cmd".
  rq.QueryFields.Add("CMD", "x");
  EXPECT_EQ(Bind(), TtssSessionState::dssOK);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lib.ConnUser.SSTATE, 12);
  EXPECT_EQ(lib.ConnUser.SID, 0);
  EXPECT_EQ(arrConnUser[1].SSTATE, 0);  // no session was created

  // A handler that leaves the request undecided: the session is resolved after it.
  lib.OnCustomCommand = [&](TTessera*, TtssIsapiLib*) { ++calls; };
  EXPECT_EQ(Bind(), TtssSessionState::dssOK);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(lib.ConnUser.SID, 1);
  EXPECT_EQ(arrConnUser[1].SSTATE, 1);
}

}  // namespace
}  // namespace tss
