// The proof that the server on a loopback port is a copy of the launcher that runs for the
// same user as the one asking, on top of the identity text that any program can answer.
//
// The asker sends a fresh random challenge to `/__proof?c=CHALLENGE`; the copy answers its
// token and HMAC-SHA256 under the user's key (user_key.h) of the identity text, the port its
// server is bound to, its token and the challenge. Only a program that can read the user's key
// can answer, a fresh challenge makes a recorded answer worthless, and the bound port keeps a
// program on another port from passing off a genuine copy's answer as its own. The token, a
// random value of each copy, lets the asker tell one copy of the user from another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw {

class UserKey;

inline constexpr char proofPath[] = "/__proof";
// Hexadecimal digits of a challenge and of a copy's token.
inline constexpr size_t challengeDigits = 64;
inline constexpr size_t tokenDigits = 32;

// What a serving copy needs to answer the proof. Without a key it answers none.
struct CopyProof {
  const UserKey* key = nullptr;  // must outlive the handler
  int port = 0;                  // the port the server is bound to
  std::string token;             // this copy's token
};

// The MAC of an answer, as 64 lowercase hexadecimal digits.
std::string proofMac(std::string_view key, int port, std::string_view token, std::string_view challenge);

// The answer's body: the token, a space, the MAC and a line feed.
std::string proofAnswer(std::string_view key, int port, std::string_view token, std::string_view challenge);

// The token of an answer that carries the right MAC for this key, port and challenge; none
// for any other answer. The MAC is compared in constant time.
std::optional<std::string> checkProofAnswer(std::string_view answer, std::string_view key, int port,
                                            std::string_view challenge);

// `digits` lowercase hexadecimal digits from the system's random source (a challenge, a
// token); empty when the source fails.
std::string randomHexDigits(size_t digits);

// Whether s is exactly `digits` lowercase hexadecimal digits.
bool isLowerHex(std::string_view s, size_t digits);

}  // namespace tw
