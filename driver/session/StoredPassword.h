// Stored-password references: ENCRYPTED_PASSWORD(file:KEYFILE,file:PASSFILE).
//
// DecryptPass replaces the first reference in a text by the password that the
// two property files hold: the key file names the AES key, the mode
// (CBC, CFB with 128-bit segments, OFB) and an HMAC (SHA-1 or SHA-256) key;
// the password file holds the ciphertext, the initialization vector (a DER
// OCTET STRING) and the MAC. The MAC over ciphertext, transformation and
// parameters is checked (in constant time) before anything is decrypted; the
// password is the plaintext up to its first zero byte. A text without a
// reference comes back unchanged and no file is read. With
// bMatchEntireString the reference must be the whole text.
//
// Every failure is a driver error of the connection. Neither the text handed
// in, a key, the ciphertext nor the decrypted password reaches a log line or
// an error text; decoding errors name an offset, never the offending digits.
// Key material and the plaintext are wiped before their memory is released.
//
// loadPropertiesFile reads a whole file as "key=value" lines ("#" comments,
// blank lines skipped, both sides trimmed, a later key wins); a file longer
// than kMaxPropertiesFileBytes (a device that never ends, say) is refused.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "base/Secret.h"

namespace ostrelda {

class ostreldaConnection;

inline constexpr std::string_view kEncryptedPasswordPrefix = "ENCRYPTED_PASSWORD(";
inline constexpr size_t kMaxPropertiesFileBytes = 1 << 20;

Result<Secret> DecryptPass(const ostreldaConnection& con, std::string_view sInput, bool bMatchEntireString);

using PropertyMap = std::map<std::string, std::string>;

// The "key=value" lines of a text, as described above.
PropertyMap parseProperties(std::string_view sText);

Result<PropertyMap> loadPropertiesFile(const ostreldaConnection& con, const std::string& sFileName);

}  // namespace ostrelda
