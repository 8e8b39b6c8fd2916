// The entries this installation keeps in the credential store, and how long one answer
// may take.
#pragma once

#include <chrono>
#include <string_view>

namespace quindrel::credentials {

// The service name of every entry: the application identifier.
inline constexpr std::string_view kService = "com.quindrel.desktop";
// The 32-byte key of the identity vault.
inline constexpr std::string_view kVaultKeyAccount = "identity-vault";
// The 32-byte key that wraps the file keys of transfers kept on disk.
inline constexpr std::string_view kFileKeyWrapAccount = "file-key-wrap";
// The proxy password of the settings.
inline constexpr std::string_view kProxyPasswordAccount = "proxy-password";
// A store that has not answered by then is given up on; long enough for the user to answer
// an unlock prompt.
inline constexpr std::chrono::milliseconds kAnswerLimit = std::chrono::seconds(30);

}  // namespace quindrel::credentials
