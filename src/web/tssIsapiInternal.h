// tssIsapiInternal.h - what the parts of the web library share and nothing else needs:
// the HTTP date reader, the session record's script keys, the crypto start-up, and the
// steps of a login that the session table and the Redis store take alike.
// Not installed; hosts see only tssIsapiLib.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tssIsapiLib.h"

namespace tss::detail {

// SSTATE of a request whose session InitIsapiSession has not decided yet.
inline constexpr int32_t kUndecided = 9;

// Seconds since the Unix epoch of an HTTP date in any of its three forms.
bool ParseHttpDate(std::string_view text, int64_t& unixSeconds);
double HttpDateToLocal(int64_t unixSeconds);
bool IsSafeCookieValue(std::string_view s);

// tssUser: key is upper-cased already.
void ReadConnUserField(const TtssConnUser& u, std::string_view key, Variant& r);
void WriteConnUserField(TtssConnUser& u, std::string_view key, const Variant& value, Variant& r);

// The process table's session data of slot 1..999; hold tssCriticalSection.
TtssSessionData& SlotData(int slot);
// Characters 6 to 8 of an identifier as a number; 0 unless they are three digits.
int SlotOf(std::string_view id);
bool SameIdentifier(std::string_view a, std::string_view b);

// Starts the crypto library once per process; raises Exception when it cannot start.
void EnsureSodium();

// A session identifier: 15 characters, 12 drawn from the crypto generator over letters
// and digits, with the slot (or shard) number as three digits at positions 6 to 8.
inline constexpr size_t kIdLength = 15;
inline constexpr size_t kRandomChars = 12;
void DrawRandomPart(char (&out)[kRandomChars]);
void ComposeIdentifier(const char (&rnd)[kRandomChars], int slot, char (&id)[kIdLength]);

// The login's fields: NICK and PWD are taken out of the library's Fields into its
// ConnUser (what a user enters keeps 25 characters), UNICK is the trimmed nickname.
inline constexpr size_t kEnteredPwdLength = 25;
void TakeLoginFields(TtssIsapiLib& lib);
// The stored form of a password, computed outside any lock (it is slow on purpose): the
// salted Argon2id string, or empty for an empty password or when hashing failed, so
// that nothing ever keeps the plain text.
void HashPassword(std::string_view pwd, char (&hash)[kPwdFieldSize]);

}  // namespace tss::detail
