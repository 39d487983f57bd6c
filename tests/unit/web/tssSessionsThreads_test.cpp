// tssSessionsThreads_test.cpp - the shared session table under concurrent requests:
// 16 threads, each with its own engine and library, creating, resolving and
// refreshing sessions at once, and racing for the last free slots.
#include "web/tssIsapiLib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tss {
namespace {

// Each test starts sixteen threads that drive requests through Worker objects and meet only in the
// global slot table, its lock and the counters set up for the test. The threads record failures,
// outcomes and slot numbers, and the main thread judges the totals after joining them. The clock
// stands still, so no session lapses during a run and the expected counts are exact.
constexpr int kThreads = 16;
double TestClock() { return 45000.5; }

void ResetTable() {
  std::lock_guard<tssCriticalSectionType> lock(tssCriticalSection);
  for (TtssConnUser& u : arrConnUser) u = TtssConnUser{};
  iGlobConnectionCount = 0;
}

struct Worker {
  TTessera e;
  TtssIsapiLib lib;
  Worker() {
    lib.BrandLabel = "SB";
    lib.UseSessionCookie = true;
    // The engine is declared before the library that is given its address, so it is also destroyed
    // after it.
    lib.SetScript(&e);
  }
  // An empty id sends no cookie and so asks for a new session; otherwise the id travels in the
  // brand cookie. Callers read the outcome from lib.ConnUser after the request has ended.
  TtssSessionState Request(const std::string& id, const char* pwd = nullptr) {
    TWebRequest rq;
    TWebResponse rs;
    if (!id.empty()) rq.CookieFields.Add("TSSCSB", id);
    rq.ContentFields.Add("NICK", "user");
    if (pwd) rq.ContentFields.Add("PWD", pwd);
    TtssSessionState s = lib.InitIsapiSession(&rq, &rs);
    lib.EndIsapiSession();
    return s;
  }
};

struct tssSessionsThreads : ::testing::Test {
  void SetUp() override {
    SetWebClock(&TestClock);
    ResetTable();
  }
  void TearDown() override {
    SetWebClock(nullptr);
    // The slot count is global to the process, so a test that lowers it must not leave it changed.
    SetSessionSlots(150);
    ResetTable();
  }
};

TEST_F(tssSessionsThreads, ConcurrentLoginsLookupsAndRefreshes) {
  constexpr int kSessionsPerThread = 3, kRefreshes = 12;
  // One vector per thread, all created before the threads start, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<int>> sids(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Worker w;
      for (int s = 0; s < kSessionsPerThread; ++s) {
        // Two of all the logins hash a password while the others go on.
        const bool hashed = s == 0 && t < 2;
        if (w.Request("", hashed ? "pw" : nullptr) != TtssSessionState::dssOK) ++failures;
        const std::string id = w.lib.ConnUser.SBRAND.str();
        const int sid = w.lib.ConnUser.SID;
        sids[size_t(t)].push_back(sid);
        for (int r = 1; r <= kRefreshes; ++r) {
          if (w.Request(id) != TtssSessionState::dssOK || w.lib.ConnUser.SID != sid) ++failures;
          w.e.SetText("Send(tssUser('USCORE'))");
          w.e.Output.clear();
          w.e.Execute();
          if (w.e.Output != std::to_string(r)) ++failures;
          // A forged identifier for the same slot is turned away and gets its own session,
          // which the next refresh round does not touch.
          if (r == kRefreshes / 2) {
            std::string forged = id;
            // Index 14 is the last character, outside the slot digits at 5 to 7, so the forged
            // identifier still names the same slot.
            forged[14] = forged[14] == 'x' ? 'y' : 'x';
            w.Request(forged);
            if (w.lib.ConnUser.SID == sid) ++failures;
            sids[size_t(t)].push_back(w.lib.ConnUser.SID);
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::set<int> all;
  size_t count = 0;
  for (const std::vector<int>& v : sids) {
    count += v.size();
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), count);  // no slot was handed out twice
  // Each login adds its own slot and then that of its forged request: 16 * 3 * 2 = 96, which fits
  // in the default 150.
  EXPECT_EQ(count, size_t(kThreads * kSessionsPerThread * 2));
  std::lock_guard<tssCriticalSectionType> lock(tssCriticalSection);
  // Even positions hold the real sessions and odd ones those of the forged requests, which are
  // never refreshed.
  for (const std::vector<int>& v : sids)
    for (size_t k = 0; k < v.size(); k += 2) EXPECT_EQ(arrConnUser[v[k]].USCORE, kRefreshes) << v[k];
}

TEST_F(tssSessionsThreads, RacingForTheLastSlots) {
  constexpr int kSlots = 20, kPerThread = 2;
  SetSessionSlots(kSlots);
  std::atomic<int> ok{0}, full{0};
  std::vector<std::vector<int>> sids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Worker w;
      for (int i = 0; i < kPerThread; ++i) {
        TtssSessionState s = w.Request("");
        if (s == TtssSessionState::dssOK) {
          ++ok;
          sids[size_t(t)].push_back(w.lib.ConnUser.SID);
        } else if (s == TtssSessionState::dssToManyUsers) {
          ++full;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(ok.load(), kSlots);
  // 32 requests compete for 20 slots, so 12 must be refused.
  EXPECT_EQ(full.load(), kThreads * kPerThread - kSlots);
  std::set<int> all;
  for (const std::vector<int>& v : sids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t(kSlots));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kSlots);
  // The count includes the request that is asking: 20 live sessions plus the last one refused.
  EXPECT_EQ(iGlobConnectionCount, kSlots + 1);
}

}  // namespace
}  // namespace tss
