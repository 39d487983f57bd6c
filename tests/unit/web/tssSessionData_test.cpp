// tssSessionData_test.cpp - the library's side of deferred logins and session data
// where a server cannot reach: the session cookie's place among the page's cookies,
// and two pages of one session finishing against each other (the bound checked again
// when the later one applies its writes, a renew after the session ended).
// The rules seen through the server are in tests/server/sessions_test.py.
#include "web/tssIsapiLib.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

namespace tss {
namespace {

double gNow = 45000.5;
double TestClock() { return gNow; }

void ResetTable() {
  std::lock_guard<tssCriticalSectionType> lock(tssCriticalSection);
  for (TtssConnUser& u : arrConnUser) u = TtssConnUser{};
}

// One web module's worth: an engine and a library serving one request at a time.
struct TPage {
  TPage() {
    lib.BrandLabel = "tss";
    lib.UseSessionCookie = true;
    lib.DeferLogin = true;
    lib.SetScript(&e);
    e.Mode = TTokenizerMode::tmHtmlASP;
  }
  // Binds a request carrying id (if any) and runs text; FinishPage only when it ran.
  std::string Run(const std::string& text, const std::string& id = "", const char* nick = nullptr) {
    rq = TWebRequest{};
    rs = TWebResponse{};
    if (!id.empty()) rq.QueryFields.Add("tss", id);
    if (nick) rq.ContentFields.Add("NICK", nick);
    lib.InitIsapiSession(&rq, &rs);
    e.SetText(text);
    e.Output.clear();
    EXPECT_TRUE(e.Execute()) << text;
    return e.Output;
  }
  TTessera e;
  TtssIsapiLib lib;
  TWebRequest rq;
  TWebResponse rs;
};

struct SessionDataTest : ::testing::Test {
  void SetUp() override {
    SetWebClock(&TestClock);
    ResetTable();
  }
  void TearDown() override {
    SetWebClock(nullptr);
    ResetTable();
  }
};

TEST_F(SessionDataTest, ADeferredLoginPutsItsCookieBeforeThePagesOwn) {
  TPage p;
  p.Run("<% Cookie('first', 'x') %>");
  EXPECT_EQ(arrConnUser[1].SSTATE, 0);  // no session used, none made
  ASSERT_EQ(p.rs.Cookies.size(), 1u);
  p.Run("<% Cookie('first', 'x'); s := tssUser('SID'); Cookie('second', 'y') %><%= s %>");
  EXPECT_EQ(arrConnUser[1].SSTATE, 1);
  ASSERT_EQ(p.rs.Cookies.size(), 3u);
  // Where a login before the page would have put it.
  EXPECT_EQ(p.rs.Cookies[0].Name, "TSSCtss");
  EXPECT_EQ(p.rs.Cookies[0].Value, arrConnUser[1].SBRAND.str());
  EXPECT_EQ(p.rs.Cookies[1].Name, "first");
  // The login fields log in before the page, which then finds them taken.
  p.Run("<%= FormVar('NICK') %>|<%= tssUser('NICK') %>", "", "ann");
  EXPECT_EQ(p.e.Output, "|ann\r\n");
  EXPECT_EQ(arrConnUser[2].NICK.view(), "ann");
}

TEST_F(SessionDataTest, TheLaterPageToFinishMeetsTheBoundAgain) {
  TPage a, b;
  a.Run("<% SessionVar('seed', 1) %>");
  const std::string id = a.lib.SessionIdentifier().str();
  a.lib.FinishPage();
  a.lib.SessionDataLimit = b.lib.SessionDataLimit = 30;
  // Each page alone stays within 30 bytes (4 + 8 for seed, then 1 + 16 or 1 + 17)...
  a.Run("<% SessionVar('a', '0123456789abcdef') %>", id);
  b.Run("<% SessionVar('b', '0123456789abcdefg') %>", id);
  a.lib.FinishPage();
  // ...but not both: the page that applies its writes last is refused, whole.
  try {
    b.lib.FinishPage();
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message.find("would pass 30 bytes"), std::string::npos) << e.Message;
  }
  a.Run("<%= SessionVar('a') %>|<%= SessionVar('b') %>|<%= SessionVar('seed') %>", id);
  EXPECT_EQ(a.e.Output, "0123456789abcdef||1\r\n");
}

TEST_F(SessionDataTest, ARenewAfterTheSessionEndedAppliesNothing) {
  TPage a, b;
  a.Run("<% SessionVar('x', 'one') %>");
  const std::string id = a.lib.SessionIdentifier().str();
  a.lib.FinishPage();
  b.Run("<% SessionRenew; SessionVar('x', 'two') %>", id);
  const std::string renewed = b.lib.ConnUser.SBRAND.str();
  EXPECT_NE(renewed, id);
  a.Run("<% SessionEnd %>", id);
  EXPECT_NO_THROW(b.lib.FinishPage());
  // Neither identifier finds the session; a new visitor may take its slot.
  for (const std::string& old : {id, renewed}) {
    a.Run("<%= SessionVar('x') %>", old);
    EXPECT_EQ(a.e.Output, "\r\n") << old;
  }
}

}  // namespace
}  // namespace tss
