// Bounds on what an options request may carry. Every value checked here is
// kept with a pending ceremony for its whole lifetime and written back into
// the answer, so each is limited in size and to the values WebAuthn defines.
#pragma once

#include <cstddef>
#include <string_view>

namespace qrv {

class TqrvJSON;

// User name and display name: at most this many bytes of UTF-8 after the JSON
// escapes are decoded.
inline constexpr std::size_t kMaxUserNameBytes = 256;
// "hints": at most the three values WebAuthn defines.
inline constexpr int kMaxHints = 3;
// "algorithms": at most the number of algorithms the engine knows.
inline constexpr int kMaxAlgorithms = 7;

// A text member (raw, as read from the document): refused when it is not
// valid UTF-8 (also after decoding its escapes) or longer than aMaxBytes once
// decoded. The field message names aField.
void CheckTextMember(std::string_view aRaw, const char* aField, std::size_t aMaxBytes);

// The members of a registration options request: "username" (also the
// display name of the answer), "hints" (only "security-key", "client-device", "hybrid", at most 3, none
// twice) and "algorithms" (at most kMaxAlgorithms, none twice). Throws
// EqrvError with a field message.
void CheckRegistrationOptionsLimits(const TqrvJSON& aDoc);
// The members of an authentication options request ("username").
void CheckAuthenticationOptionsLimits(const TqrvJSON& aDoc);

}  // namespace qrv
