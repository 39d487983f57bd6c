// tssIsapiInternal.h - what the two halves of the web library share and nothing else
// needs: the HTTP date reader, the session record's script keys, the crypto start-up.
// Not installed; hosts see only tssIsapiLib.h.
#pragma once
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

// Starts the crypto library once per process; raises Exception when it cannot start.
void EnsureSodium();

}  // namespace tss::detail
