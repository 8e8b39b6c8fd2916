// Domain-separation labels mixed into derivations, MACs and signed digests.
// Two installations talk to each other only if they agree on every byte here:
// these values never change.
#pragma once

#include <cstddef>
#include <string_view>

namespace nq::labels {

// A label of exactly N ASCII bytes (no terminator enters a derivation).
template <size_t N>
struct Label {
  char bytes[N + 1];
  consteval Label(const char (&s)[N + 1]) {
    for (size_t i = 0; i <= N; ++i) bytes[i] = s[i];
  }
  constexpr const unsigned char* data() const {
    return reinterpret_cast<const unsigned char*>(bytes);
  }
  static constexpr size_t size() { return N; }
  constexpr std::string_view view() const { return {bytes, N}; }
};

// Identity: X25519 secret and ML-KEM-768 seed derived from the RSA key, and the self-test.
namespace identity {
inline constexpr Label<23> kIdentitySalt{"quindrel id x25519 salt"};
inline constexpr Label<13> kIdentityInfo{"x25519 secret"};
inline constexpr Label<26> kSalt{"quindrel id mlkem768 seeds"};
inline constexpr Label<13> kInfo{"mlkem768 seed"};
inline constexpr Label<27> kProbe{"quindrel identity self-test"};
}  // namespace identity

// Sealed boxes, version 1 (RSA-OAEP) and version 2 (RSA-OAEP + ML-KEM-768).
namespace seal {
inline constexpr Label<18> kInfo{"quindrel sealed v1"};
inline constexpr Label<16> kHybridInfo{"quindrel seal v2"};
}  // namespace seal

// Pair key between two identities.
namespace pair {
inline constexpr Label<21> kPairSalt{"quindrel pair key v01"};
}  // namespace pair

// Call packet protection.
namespace session {
inline constexpr Label<26> kKeyLabel{"quindrel call session keys"};
inline constexpr Label<26> kConfirmLabel{"quindrel call finished key"};
inline constexpr Label<19> kRekeySalt{"quindrel call rekey"};
inline constexpr Label<27> kChildSalt{"quindrel call child session"};
}  // namespace session

// Call handshake.
namespace handshake {
inline constexpr Label<22> kFinishedLabel{"quindrel call finished"};
inline constexpr Label<17> kSasLabel{"quindrel call sas"};
inline constexpr Label<25> kAuthCallerLabel{"quindrel call auth caller"};
inline constexpr Label<25> kAuthCalleeLabel{"quindrel call auth callee"};
}  // namespace handshake

// Video child session of a call.
namespace call {
inline constexpr Label<19> kVideoSessionLabel{"quindrel call video"};
}  // namespace call

}  // namespace nq::labels
