// tssSessions_test.cpp - the session table: identifiers, lookup, lapse and login with
// the sweep, the session cookie, a full table, host handlers, TrimNick and tssUser.
// Time is stepped through the web clock; nothing sleeps.
#include "web/tssIsapiLib.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <mutex>
#include <string>

namespace tss {
namespace {

// The tests send requests one at a time and compare the returned state, the request's own record
// in lib.ConnUser and the shared table arrConnUser. A request with an identifier goes through the
// lookup first, and through the login if that finds no usable session; one without goes straight
// to the login. An identifier has 15 characters, with the slot number as three digits at positions
// 5 to 7. Slots are handed out from the lowest free one, so expected numbers depend on the table
// being emptied around each test. Times are in days, which is why an hour is 1/24.
constexpr double kHour = 1.0 / 24;
double gNow = 0;
double TestClock() { return gNow; }

void ResetTable() {
  std::lock_guard<tssCriticalSectionType> lock(tssCriticalSection);
  for (TtssConnUser& u : arrConnUser) u = TtssConnUser{};
  iGlobConnectionCount = 0;
}

struct SessionsTest : ::testing::Test {
  void SetUp() override {
    gNow = 45000.5;  // noon
    SetWebClock(&TestClock);
    ResetTable();
    lib.BrandLabel = "SB";
    lib.SetScript(&e);
  }
  void TearDown() override {
    SetWebClock(nullptr);
    SetSessionSlots(150);
    ResetTable();
  }
  // One request: a fresh request and response, carrying id in the brand field if given.
  TtssSessionState Request(const std::string& id = "", const char* nick = nullptr, const char* pwd = nullptr) {
    rq = TWebRequest{};
    rs = TWebResponse{};
    if (!id.empty()) rq.QueryFields.Add("SB", id);
    if (nick) rq.ContentFields.Add("NICK", nick);
    if (pwd) rq.ContentFields.Add("PWD", pwd);
    return lib.InitIsapiSession(&rq, &rs);
  }
  std::string Id() const { return lib.ConnUser.SBRAND.str(); }
  Variant Eval(const std::string& expr) {
    e.SetGlobal("R", Variant());
    e.SetText("R := " + expr);
    EXPECT_TRUE(e.Execute()) << expr;
    return e.GetGlobal("R")->Value;
  }
  // Fills the table with live sessions of other users, in use (their identifiers came
  // back), so no login may take their slots.
  void FillSlots(int from, int to) {
    std::lock_guard<tssCriticalSectionType> lock(tssCriticalSection);
    for (int i = from; i <= to; ++i) {
      arrConnUser[i].SID = i;
      arrConnUser[i].SSTATE = 1;
      arrConnUser[i].LASTACT = gNow;
      arrConnUser[i].USCORE = 1;
    }
  }

  TTessera e;
  TtssIsapiLib lib;
  TWebRequest rq;
  TWebResponse rs;
};

// The cast matters because isalnum is undefined for negative char values.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The 12 characters around the slot digits.
std::string RandomPart(const std::string& id) { return id.substr(0, 5) + id.substr(8); }

TEST_F(SessionsTest, FirstRequestGetsSlotOneWithARandomIdentifier) {
  lib.UseSessionCookie = true;
  EXPECT_EQ(Request(), TtssSessionState::dssOK);
  const TtssConnUser& u = lib.ConnUser;
  EXPECT_EQ(u.SID, 1);
  EXPECT_EQ(u.SSTATE, 1);
  EXPECT_EQ(u.LOGIN, gNow);
  EXPECT_EQ(u.LASTACT, gNow);
  EXPECT_EQ(u.USCORE, 0);
  const std::string id = Id();
  ASSERT_EQ(id.size(), 15u);
  // Slot 1 is written with leading zeros to fill its three digits.
  EXPECT_EQ(id.substr(5, 3), "001");
  for (char c : RandomPart(id)) EXPECT_TRUE(IsAlnum(c)) << id;
  // Not the old time-derived form ("45000" 001 ".500000").
  EXPECT_NE(id.substr(8), ".500000");
  EXPECT_EQ(arrConnUser[1].SBRAND.view(), id);

  ASSERT_EQ(rs.Cookies.size(), 1u);
  const TCookie& c = rs.Cookies[0];
  EXPECT_EQ(c.Name, "TSSCSB");
  EXPECT_EQ(c.Value, id);
  // The default cookie lifetime is 0.2 days, or 4 hours 48 minutes.
  EXPECT_DOUBLE_EQ(c.Expires, gNow + 0.2);
  EXPECT_EQ(c.Path, "/");
  EXPECT_TRUE(c.HttpOnly);
  EXPECT_EQ(c.SameSite, "Lax");
  EXPECT_TRUE(c.Domain.empty());
}

TEST_F(SessionsTest, IdentifiersOfTheSameSecondDiffer) {
  Request();
  const std::string a = Id();
  Request();
  const std::string b = Id();
  EXPECT_EQ(a.substr(5, 3), "001");
  EXPECT_EQ(b.substr(5, 3), "002");
  // The clock did not move between the two requests, and the slot digits are left out because they
  // differ anyway. Only the random characters can make this pass.
  EXPECT_NE(RandomPart(a), RandomPart(b));
}

TEST_F(SessionsTest, NoCookieWithoutUseSessionCookie) {
  Request();
  EXPECT_TRUE(rs.Cookies.empty());
}

TEST_F(SessionsTest, ALaterRequestFindsAndRefreshesTheSession) {
  Request();
  const std::string id = Id();
  const double login = gNow;
  gNow += kHour;
  EXPECT_EQ(Request(id), TtssSessionState::dssOK);
  EXPECT_EQ(lib.ConnUser.SID, 1);
  // USCORE counts the refreshes: the login leaves it at 0 and each later request that finds the
  // session adds one.
  EXPECT_EQ(lib.ConnUser.USCORE, 1);
  EXPECT_EQ(lib.ConnUser.LASTACT, gNow);
  EXPECT_EQ(lib.ConnUser.LOGIN, login);
  EXPECT_EQ(arrConnUser[1].USCORE, 1);
  EXPECT_EQ(arrConnUser[1].LASTACT, gNow);
  // A refresh sets no cookie and creates nothing.
  EXPECT_TRUE(rs.Cookies.empty());
  EXPECT_EQ(arrConnUser[2].SSTATE, 0);

  // Lapse is measured from LASTACT, which the previous request moved forward, and not from LOGIN.
  gNow += 2 * kHour;  // 2 hours after the last request, 3 after the first: still live
  EXPECT_EQ(Request(id), TtssSessionState::dssOK);
  EXPECT_EQ(lib.ConnUser.USCORE, 2);
}

TEST_F(SessionsTest, TheCookieCarriesTheIdentifierOnlyWhenEnabled) {
  lib.UseSessionCookie = true;
  Request();
  const std::string id = Id();
  gNow += kHour;
  rq = TWebRequest{};
  rs = TWebResponse{};
  // The lower-case name shows that the cookie is found whatever the case of its name.
  rq.CookieFields.Add("tsscsb", id);
  EXPECT_EQ(lib.InitIsapiSession(&rq, &rs), TtssSessionState::dssOK);
  EXPECT_EQ(lib.ConnUser.SID, 1);
  EXPECT_EQ(lib.ConnUser.USCORE, 1);

  // The field wins over the cookie.
  Request();
  const std::string other = Id();
  rq = TWebRequest{};
  // The two identifiers name different live sessions, slot 2 in the field and slot 1 in the
  // cookie, so the resulting SID tells which was used.
  rq.QueryFields.Add("SB", other);
  rq.CookieFields.Add("TSSCSB", id);
  lib.InitIsapiSession(&rq, &rs);
  EXPECT_EQ(lib.ConnUser.SID, 2);

  lib.UseSessionCookie = false;
  rq = TWebRequest{};
  rq.CookieFields.Add("TSSCSB", id);
  lib.InitIsapiSession(&rq, &rs);
  EXPECT_EQ(lib.ConnUser.SID, 3);  // the cookie was not read: a new session
}

TEST_F(SessionsTest, ALapsedSessionGivesWayToANewOne) {
  Request();
  const std::string id = Id();
  gNow += kHour;
  ASSERT_EQ(Request(id), TtssSessionState::dssOK);
  ASSERT_EQ(arrConnUser[1].USCORE, 1);
  // 2 hours 25 minutes is about 0.1007 days and counts as lapsed, while the 2 hours of the earlier
  // test, about 0.0833 days, did not.
  gNow += 2 * kHour + 25.0 / (24 * 60);
  // The lookup alone reports the lapse and frees the slot.
  lib.ConnUser.SBRAND = id;
  // TestSessionState works from the record in ConnUser, so slot and identifier are put there by
  // hand instead of being taken from a request.
  lib.ConnUser.SID = 1;
  EXPECT_EQ(lib.TestSessionState(), TtssSessionState::dssTimeOut);
  EXPECT_EQ(lib.ConnUser.SSTATE, 0);
  EXPECT_EQ(arrConnUser[1].SSTATE, 0);

  // The direct lookup has just freed the slot. Marking it in use again makes the full request meet
  // a lapsed session rather than a free slot.
  arrConnUser[1].SSTATE = 1;
  EXPECT_EQ(Request(id), TtssSessionState::dssOK);
  EXPECT_EQ(lib.ConnUser.SID, 1);
  EXPECT_EQ(lib.ConnUser.SSTATE, 1);
  EXPECT_EQ(lib.ConnUser.LOGIN, gNow);
  EXPECT_EQ(lib.ConnUser.USCORE, 0);
  // The slot is reused but the identifier is not, so the old one cannot reach the new session.
  EXPECT_NE(Id(), id);
  EXPECT_EQ(Id().substr(5, 3), "001");
}

TEST_F(SessionsTest, TheSessionLifetimeIsASettingOfTheLibrary) {
  lib.SessionLifetime = 1.0;
  lib.SessionCookieLifetime = 2.0;
  lib.UseSessionCookie = true;
  Request();
  EXPECT_DOUBLE_EQ(rs.Cookies.at(0).Expires, gNow + 2.0);
  const std::string id = Id();
  // A gap of 0.9 days, 21.6 hours, would lapse under the default lifetime but stays within the 1.0
  // set here. The cookie has a separate setting, 2.0 days.
  gNow += 0.9;
  EXPECT_EQ(Request(id), TtssSessionState::dssOK);
  EXPECT_EQ(lib.ConnUser.USCORE, 1);
}

TEST_F(SessionsTest, ForeignOrMalformedIdentifiersGetANewSession) {
  Request();
  const std::string id = Id();
  std::string forged = id;
  // Changes a character outside the slot digits, so the forged identifier points at the real
  // session in slot 1 but does not match it.
  forged[0] = forged[0] == 'A' ? 'B' : 'A';
  const std::string rows[] = {
      forged,
      id.substr(0, 14),                         // one character short
      id.substr(0, 5) + "abc" + id.substr(8),  // letters as slot digits
      id.substr(0, 5) + "999" + id.substr(8),  // outside the table
      id.substr(0, 5) + "000" + id.substr(8),
      id.substr(0, 5) + "-01" + id.substr(8),
      "short",
  };
  // Slot 1 belongs to the real session, so the seven rows must receive slots 2 to 8 in turn.
  int slot = 1;
  for (const std::string& bad : rows) {
    EXPECT_EQ(Request(bad), TtssSessionState::dssOK) << bad;
    EXPECT_EQ(lib.ConnUser.SID, ++slot) << bad;
    EXPECT_NE(Id(), bad);
  }
  EXPECT_EQ(arrConnUser[1].USCORE, 0);  // the real session was never touched

  // The lookup alone: a mismatch clears the request's record and leaves the table.
  lib.ConnUser = TtssConnUser{};
  lib.ConnUser.SID = 1;
  lib.ConnUser.SBRAND = forged;
  // A value planted to show that the mismatch wipes the whole record and not just its state.
  lib.ConnUser.UID = 5;
  EXPECT_EQ(lib.TestSessionState(), TtssSessionState::dssInvalid);
  EXPECT_EQ(lib.ConnUser.SSTATE, 0);
  EXPECT_EQ(lib.ConnUser.UID, 0);
  EXPECT_EQ(lib.ConnUser.SID, 0);
  EXPECT_EQ(arrConnUser[1].SSTATE, 1);
}

TEST_F(SessionsTest, TheLoginSweepsLapsedSlotsAndTakesTheLowestFree) {
  FillSlots(1, 4);
  // 0.2 days is past the default lifetime, so the next login sweeps this slot and takes it as the
  // lowest free one.
  arrConnUser[2].LASTACT = gNow - 0.2;  // lapsed
  arrConnUser[2].UNICK = "OLD";
  arrConnUser[3].SSTATE = -1;  // logged off, live
  EXPECT_EQ(Request(), TtssSessionState::dssOK);
  EXPECT_EQ(lib.ConnUser.SID, 2);
  // Slot 2 has lapsed and slot 3 is logged off, so neither is counted.
  EXPECT_EQ(iGlobConnectionCount, 3);  // 1, 4 and the one asking
  EXPECT_EQ(Request(), TtssSessionState::dssOK);
  EXPECT_EQ(lib.ConnUser.SID, 3);  // a logged-off slot is reused like a free one

  // The lapsed slot now lies behind a free one. The sweep must therefore go on after finding slot
  // 1, or slot 4 would keep its old state and nickname.
  arrConnUser[4].LASTACT = gNow - 0.2;
  arrConnUser[4].UNICK = "GONE";
  // SSTATE decides whether a slot is free; a recent LASTACT does not hold it.
  arrConnUser[1].SSTATE = 0;  // freed by a host; its time still live
  EXPECT_EQ(Request(), TtssSessionState::dssOK);
  EXPECT_EQ(lib.ConnUser.SID, 1);
  EXPECT_EQ(arrConnUser[4].SSTATE, 0);
  EXPECT_EQ(arrConnUser[4].UNICK.view(), "");
}

TEST_F(SessionsTest, AFullTableRefusesTheLogin) {
  lib.UseSessionCookie = true;
  FillSlots(1, 150);
  rq = TWebRequest{};
  rs = TWebResponse{};
  rq.ContentFields.Add("NICK", "late");
  EXPECT_EQ(lib.InitIsapiSession(&rq, &rs), TtssSessionState::dssToManyUsers);
  // 150 live sessions plus the refused request.
  EXPECT_EQ(iGlobConnectionCount, 151);
  EXPECT_EQ(lib.ConnUser.SSTATE, 0);
  EXPECT_EQ(lib.ConnUser.SID, 0);
  // The refused login must not have overwritten the session of any other user.
  for (int i = 1; i <= 150; ++i) ASSERT_EQ(arrConnUser[i].SID, i);
  // The array reaches beyond the configured count, so the setting and not the array size has to
  // stop the search.
  EXPECT_EQ(arrConnUser[151].SSTATE, 0);
  // The cookie still goes out, with the identifier the request brought: none.
  ASSERT_EQ(rs.Cookies.size(), 1u);
  EXPECT_EQ(rs.Cookies[0].Value, "");

  // A script still runs and sees no session.
  EXPECT_EQ(Eval("tssUser('SSTATE')").AsInteger(), 0);

  // What the request brought is client text: it is echoed only when harmless.
  EXPECT_EQ(Request("ab;cdxyzef"), TtssSessionState::dssToManyUsers);
  // A semicolon would end the value inside a Set-Cookie header, so the whole text is dropped
  // rather than cut.
  EXPECT_EQ(rs.Cookies.at(0).Value, "");
  EXPECT_EQ(Request("abcde999xyz"), TtssSessionState::dssToManyUsers);
  // Plain letters and digits are echoed even though these 11 characters are no valid identifier.
  EXPECT_EQ(rs.Cookies.at(0).Value, "abcde999xyz");
}

TEST_F(SessionsTest, TheSlotCountIsATableSetting) {
  SetSessionSlots(3);
  EXPECT_EQ(SessionSlots(), 3);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Request("", "user"), TtssSessionState::dssOK);
  EXPECT_EQ(Request(), TtssSessionState::dssToManyUsers);
  EXPECT_EQ(iGlobConnectionCount, 4);
  EXPECT_EQ(arrConnUser[4].SSTATE, 0);

  SetSessionSlots(999);
  EXPECT_EQ(Request(), TtssSessionState::dssOK);
  EXPECT_EQ(lib.ConnUser.SID, 4);

  for (int bad : {0, -1, 1000}) {
    try {
      SetSessionSlots(bad);
      ADD_FAILURE() << bad;
    } catch (const Exception& ex) {
      EXPECT_EQ(ex.Message, "Session slots must be between 1 and 999, not " + std::to_string(bad));
    }
  }
  EXPECT_EQ(SessionSlots(), 999);
}

TEST_F(SessionsTest, TheLoginTakesNickAndPasswordAndStoresOnlyAHash) {
  ASSERT_EQ(Request("", "  john doe! ", "s3cret"), TtssSessionState::dssOK);
  const TtssConnUser& u = lib.ConnUser;
  EXPECT_EQ(u.NICK.view(), "  john doe! ");
  // The outer spaces go, the inner one becomes an underscore, the exclamation mark is dropped and
  // the letters are raised. NICK keeps the text as entered.
  EXPECT_EQ(u.UNICK.view(), "JOHN_DOE");
  EXPECT_EQ(u.PWD.view(), "s3cret");  // this request keeps what was entered
  // The built-in login blanks both form fields, so a script can reach the password only through
  // tssUser.
  EXPECT_EQ(Eval("FormVar('NICK') + FormVar('PWD')").AsString(), "");
  EXPECT_EQ(Eval("tssUser('PWD')").AsString(), "s3cret");

  // A reference into the table, not a copy, so the checks further down see the slot as it is by
  // then.
  const TtssConnUser& stored = arrConnUser[1];
  EXPECT_EQ(stored.UNICK.view(), "JOHN_DOE");
  ASSERT_EQ(stored.PWD.view().substr(0, 10), "$argon2id$");
  // The libsodium call returns 0 on a match. The hash is salted, so it has to be verified and
  // cannot be compared with a fixed string.
  EXPECT_EQ(crypto_pwhash_str_verify(stored.PWD.data(), "s3cret", 6), 0);
  EXPECT_NE(crypto_pwhash_str_verify(stored.PWD.data(), "s3creT", 6), 0);

  // Later requests of the session see the hash.
  const std::string id = Id();
  gNow += kHour;
  Request(id);
  // The lookup fills the request's record from the table, where the entered password was never
  // stored.
  EXPECT_EQ(Eval("tssUser('PWD')").AsString(), stored.PWD.str());
}

TEST_F(SessionsTest, LongEntriesAreCutAndAnEmptyPasswordStaysEmpty) {
  const std::string longNick(40, 'n'), longPwd(40, 'p');
  Request("", longNick.c_str(), longPwd.c_str());
  EXPECT_EQ(lib.ConnUser.NICK.view(), longNick.substr(0, 25));
  EXPECT_EQ(lib.ConnUser.PWD.view(), longPwd.substr(0, 25));
  // The hash is made from the 25 characters that were kept, so verifying with all 40 would fail.
  EXPECT_EQ(crypto_pwhash_str_verify(arrConnUser[1].PWD.data(), longPwd.data(), 25), 0);

  Request("", "x", "");
  // An empty password is stored as empty text instead of a hash, and so is a missing one, as the
  // next request shows.
  EXPECT_EQ(arrConnUser[2].PWD.view(), "");
  Request("", "y");
  EXPECT_EQ(arrConnUser[3].PWD.view(), "");
}

TEST_F(SessionsTest, HostLoginReplacesTheBuiltInOne) {
  lib.UseSessionCookie = true;
  bool lockFree = false;
  // Captured by reference, so changing it later alters what the handler leaves in SSTATE without
  // installing a new one.
  int32_t leave = 20;
  lib.OnLoginEvent = [&](TTessera* scr, TtssIsapiLib* l) {
    EXPECT_EQ(scr, &e);
    // The table's lock is not held while a host handler runs.
    lockFree = tssCriticalSection.try_lock();
    // Given back at once, because ResetTable needs the same lock at teardown.
    if (lockFree) tssCriticalSection.unlock();
    l->ConnUser.SSTATE = leave;
  };
  EXPECT_EQ(Request("", "nick", "pwd"), TtssSessionState::dssOK);
  EXPECT_TRUE(lockFree);
  EXPECT_EQ(lib.ConnUser.SSTATE, 20);
  EXPECT_EQ(arrConnUser[1].SSTATE, 0);  // the table is not used
  // No cookie goes out after a host login, although UseSessionCookie is on.
  EXPECT_TRUE(rs.Cookies.empty());
  // The form fields stay readable here, unlike after the built-in login, which blanks them.
  EXPECT_EQ(Eval("FormVar('NICK') + '/' + FormVar('PWD')").AsString(), "nick/pwd");

  // A positive state from the handler counts as a login; zero and negative ones are reported as a
  // full table.
  for (int32_t bad : {0, -1}) {
    leave = bad;
    EXPECT_EQ(Request(), TtssSessionState::dssToManyUsers) << bad;
  }
}

TEST_F(SessionsTest, HostLookupReplacesTheBuiltInOne) {
  Request();
  const std::string id = Id();
  bool lockFree = false;
  int calls = 0;
  int32_t leave = 10, seenSid = 0, seenState = 0;
  std::string seenId;
  lib.OnLocateSessionEvent = [&](TTessera*, TtssIsapiLib* l) {
    ++calls;
    lockFree = tssCriticalSection.try_lock();
    if (lockFree) tssCriticalSection.unlock();
    seenSid = l->ConnUser.SID;
    seenState = l->ConnUser.SSTATE;
    seenId = l->ConnUser.SBRAND.str();
    l->ConnUser.SSTATE = leave;
  };
  gNow += kHour;
  EXPECT_EQ(Request(id), TtssSessionState::dssOK);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(lockFree);
  EXPECT_EQ(seenSid, 1);
  // The handler is entered with SSTATE at 9 and the slot and identifier already filled in. The
  // state it leaves decides the result.
  EXPECT_EQ(seenState, 9);
  EXPECT_EQ(seenId, id);
  EXPECT_EQ(lib.ConnUser.SSTATE, 10);
  EXPECT_EQ(arrConnUser[1].USCORE, 0);  // the table is not used

  // A failed host lookup: dssInvalid, and with SSTATE 0 the login runs as well.
  leave = 0;
  // Starts from a clean record holding only a slot number, which is enough for the lookup to be
  // asked.
  lib.ConnUser = TtssConnUser{};
  lib.ConnUser.SID = 1;
  EXPECT_EQ(lib.TestSessionState(), TtssSessionState::dssInvalid);
  EXPECT_EQ(Request(id), TtssSessionState::dssOK);
  // The table still holds the first session in slot 1, since the host lookup did not touch it, so
  // the login takes slot 2.
  EXPECT_EQ(lib.ConnUser.SID, 2);
  leave = -1;
  EXPECT_EQ(lib.TestSessionState(), TtssSessionState::dssInvalid);
  // No identifier with a slot: the lookup is not asked at all.
  calls = 0;
  Request();
  // Only the login runs when a request brings no identifier.
  EXPECT_EQ(calls, 0);
}

// Only one leading character that is not a letter is dropped, so "12ab" keeps its 2. The limit of
// 15 applies after unwanted characters are removed: in the last row the exclamation marks use up
// none of it, and Z is followed by 14 digits.
TEST(tssTrimNick, Normalises) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"  john doe! ", "JOHN_DOE"},
      {"1abc", "ABC"},
      {"12ab", "2AB"},
      {"a  b", "A__B"},
      {"abcdefghijklmnopq", "ABCDEFGHIJKLMNO"},
      {"   ", ""},
      {"", ""},
      {"\t\r\nmia\x01", "MIA"},
      {"x+y-z.w/v_u", "X+Y-Z.W/V_U"},
      {"a#b$c", "ABC"},
      {"_abc", "ABC"},
      {"z!!!!!!!!!!!!!!!!!!!!1234567890123456", "Z12345678901234"},
  };
  for (const Row& r : rows) EXPECT_EQ(TrimNick(r.in), r.out) << '"' << r.in << '"';
}

// Keys match without regard to case and may be shortened from the right: "S" finds SID, while
// "STATE" finds nothing because it does not start a field name. Unknown and empty keys yield the
// empty string.
TEST_F(SessionsTest, TssUserReadsTheRecordByKeyPosition) {
  Request("", "Mia Sun", "pw");
  struct Row {
    const char* key;
    Variant value;
  } rows[] = {
      {"S", Variant(int32_t(1))},  // a prefix of SID
      {"sid", Variant(int32_t(1))},
      {"SSTATE", Variant(int32_t(1))},
      {"STATE", Variant("")},  // inside SSTATE
      {"NICK", Variant("Mia Sun")},
      {"unick", Variant("MIA_SUN")},
      {"PWD", Variant("pw")},
      {"LOGIN", Variant(gNow)},
      {"LASTACT", Variant(gNow)},
      {"USCORE", Variant(int32_t(0))},
      {"UID", Variant(int32_t(0))},
      {"#", Variant("")},
      {"", Variant("")},
      {"SBRAND", Variant(Id())},
  };
  for (const Row& r : rows) {
    Variant v = Eval(std::string("tssUser('") + r.key + "')");
    // The type is compared as well, because the text alone would not tell the number 1 from the
    // string "1".
    EXPECT_EQ(v.VType(), r.value.VType()) << r.key;
    EXPECT_EQ(v.AsString(), r.value.AsString()) << r.key;
  }
}

TEST_F(SessionsTest, TssUserWritesOnlyTheRequestsCopy) {
  Request();
  // Saved now because the script overwrites SBRAND in the request's record further down.
  const std::string id = Id();
  // A successful write returns an empty Variant, whereas an unknown field returns an empty string,
  // so a script can tell them apart.
  EXPECT_TRUE(Eval("tssUser('SSTATE', 10)").IsEmpty());
  EXPECT_EQ(Eval("tssUser('SSTATE')").AsInteger(), 10);
  EXPECT_EQ(Eval("tssUser('STATE', 10)").AsString(), "");  // no such field: the empty string
  // The text is converted to the integer type of the field.
  Eval("tssUser('UID', '42')");
  Eval("tssUser('LOGIN', 3.5)");
  // Text longer than its field is cut without an error: 20 characters become 15 here, and 30
  // become 25 in the two writes below.
  Eval("tssUser('SBRAND', '12345678901234567890')");
  Eval("tssUser('UNICK', '" + std::string(30, 'u') + "')");
  Eval("tssUser('PWD', '" + std::string(30, 'p') + "')");
  EXPECT_EQ(lib.ConnUser.UID, 42);
  EXPECT_EQ(lib.ConnUser.LOGIN, 3.5);
  EXPECT_EQ(lib.ConnUser.SBRAND.view(), "123456789012345");
  EXPECT_EQ(lib.ConnUser.UNICK.view(), std::string(25, 'u'));
  EXPECT_EQ(lib.ConnUser.PWD.view(), std::string(25, 'p'));
  EXPECT_EQ(arrConnUser[1].SSTATE, 1);

  gNow += kHour;
  // The lookup reloads the record from the table, so the values written by the script are gone.
  Request(id);
  EXPECT_EQ(Eval("tssUser('SSTATE')").AsInteger(), 1);
  EXPECT_EQ(Eval("tssUser('UID')").AsInteger(), 0);
  EXPECT_EQ(Eval("tssUser('LASTACT')").AsFloat(), gNow);
}

}  // namespace
}  // namespace tss
