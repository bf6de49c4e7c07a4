// Stored-password references: parsing, property files, MAC check, AES.
#include "driver/session/StoredPassword.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/Logging.h"
#include "driver/session/OstreldaConnection.h"
#include "base/Bytes.h"
#include "base/Text.h"

namespace ostrelda {

namespace {

// Both resource names must start with this; the rest of each name is the file path.
constexpr std::string_view kFilePrefix = "file:";
// Includes \r, so the lines of files with CRLF endings trim cleanly.
constexpr std::string_view kSpace = " \t\n\r\v\f";

// Bytes that held a secret, wiped on release.
struct SecretBytes {
  std::vector<uint8_t> aby;
  SecretBytes() = default;
  // Copying is deleted so each buffer has a single owner, whose destructor wipes it.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  // Wipes the size() bytes the vector holds.
  ~SecretBytes() { OPENSSL_cleanse(aby.data(), aby.size()); }
};

// Property maps whose values are wiped on release (the key file holds keys).
struct SecretProperties {
  PropertyMap map;
  ~SecretProperties() {
    for (auto& [k, v] : map) OPENSSL_cleanse(v.data(), v.size());
  }
  // A missing key and an empty value both come back empty, and every caller treats that as
  // missing.
  std::string get(const std::string& sKey) const {
    auto it = map.find(sKey);
    return it == map.end() ? std::string() : it->second;
  }
};

std::string_view trim(std::string_view s) {
  // Empty text, or text of only whitespace, becomes empty; e.g. " a b \r" becomes "a b".
  const size_t nStart = s.find_first_not_of(kSpace);
  if (nStart == std::string_view::npos) return {};
  const size_t nEnd = s.find_last_not_of(kSpace);
  return s.substr(nStart, nEnd - nStart + 1);
}

bool hasOuterSpace(std::string_view s) {
  // Empty text has no outer space; the callers catch emptiness separately.
  return !s.empty() && (kSpace.find(s.front()) != std::string_view::npos ||
                        kSpace.find(s.back()) != std::string_view::npos);
}

// The error names the offset only: the digits may be a key.
Error decodeHex(std::string_view s, std::vector<uint8_t>& aby) {
  // A negative hexDigitValue marks a non-digit. Pairs are decoded high digit first, e.g. "0aF1"
  // gives 0x0A, 0xF1; empty text gives no bytes and no error.
  aby.clear();
  aby.reserve(s.size() / 2);
  for (size_t n = 0; n + 1 < s.size(); n += 2) {
    const int nHigh = hexDigitValue(s[n]);
    const int nLow = hexDigitValue(s[n + 1]);
    if (nHigh < 0 || nLow < 0) {
      return Error::make(fmt::format("invalid hexadecimal digit at offset {}", nHigh < 0 ? n : n + 1));
    }
    aby.push_back(uint8_t(nHigh << 4 | nLow));
  }
  // An odd final digit is still checked, so an invalid one is reported by offset rather than as
  // odd length; "abc" gives 0xAB, then the odd-length error.
  if (s.size() % 2 != 0) {
    if (hexDigitValue(s.back()) < 0) return Error::make(fmt::format("invalid hexadecimal digit at offset {}", s.size() - 1));
    return Error::make("odd length of hexadecimal text");
  }
  return {};
}

// The content of a DER OCTET STRING at the start of aby (bytes after it ignored).
Error decodeOctetString(const std::vector<uint8_t>& aby, std::vector<uint8_t>& abyContent) {
  // Tag 0x04 is the DER OCTET STRING. A first length byte below 0x80 is the length itself, e.g. 04
  // 10 followed by 16 bytes.
  if (aby.empty() || aby[0] != 0x04) return Error::make("the value is not an OCTET STRING");
  if (aby.size() < 2) return Error::make("the OCTET STRING has no length");
  size_t nLength = aby[1];
  size_t nPos = 2;
  // Long form: the low 7 bits count the length bytes that follow, e.g. 04 81 80 announces 128
  // bytes.
  if (nLength & 0x80) {
    const size_t nBytes = nLength & 0x7F;
    if (nBytes == 0) return Error::make("the OCTET STRING has an indefinite length, which DER does not allow");
    // More than 4 length bytes is refused, which keeps the shifted length within size_t.
    if (nBytes > 4 || aby.size() < 2 + nBytes) return Error::make("the OCTET STRING's length is truncated");
    // DER requires the shortest form: no leading zero byte, and a length below 0x80 must use the
    // short form, so 04 81 10 is refused.
    if (aby[2] == 0) return Error::make("the OCTET STRING's length is not in its shortest form");
    nLength = 0;
    for (size_t n = 0; n < nBytes; ++n) nLength = nLength << 8 | aby[2 + n];
    if (nLength < 0x80) return Error::make("the OCTET STRING's length is not in its shortest form");
    nPos += nBytes;
  }
  // nPos never exceeds aby.size() here, so the subtraction cannot wrap.
  if (nLength > aby.size() - nPos) return Error::make("the OCTET STRING's content is truncated");
  abyContent.assign(aby.begin() + long(nPos), aby.begin() + long(nPos + nLength));
  return {};
}

const EVP_CIPHER* aesCipher(std::string_view sMode, size_t nKeyBytes) {
  // Any mode other than CBC or CFB selects OFB; decryptFiles admits only these three. The key
  // length picks AES-128, -192 or -256; any other length gives null.
  const bool bCBC = sMode == "CBC";
  const bool bCFB = sMode == "CFB";
  switch (nKeyBytes) {
    case 16: return bCBC ? EVP_aes_128_cbc() : bCFB ? EVP_aes_128_cfb128() : EVP_aes_128_ofb();
    case 24: return bCBC ? EVP_aes_192_cbc() : bCFB ? EVP_aes_192_cfb128() : EVP_aes_192_ofb();
    case 32: return bCBC ? EVP_aes_256_cbc() : bCFB ? EVP_aes_256_cfb128() : EVP_aes_256_ofb();
    default: return nullptr;
  }
}

struct CipherCtxFree {
  // Deleter for the unique_ptr below, so the cipher context is freed on every return path.
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};

// The plaintext, or the cipher's complaint.
Error aesDecrypt(std::string_view sMode, const std::vector<uint8_t>& abyKey, const std::vector<uint8_t>& abyIV,
                 const std::vector<uint8_t>& abyCipherText, std::vector<uint8_t>& abyPlain) {
  const EVP_CIPHER* pCipher = aesCipher(sMode, abyKey.size());
  if (!pCipher) return Error::make(fmt::format("invalid AES key size {}", abyKey.size()));
  // AES has 16-byte blocks in every mode, so the IV must be exactly 16 bytes.
  if (abyIV.size() != 16) {
    return Error::make(fmt::format("the initialization vector has {} bytes, not the block size 16", abyIV.size()));
  }
  // Only CBC needs whole blocks; CFB and OFB decrypt any length.
  if (sMode == "CBC" && abyCipherText.size() % 16 != 0) {
    return Error::make(fmt::format("the ciphertext of {} bytes is not a whole number of blocks", abyCipherText.size()));
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // One block beyond the ciphertext gives EVP_DecryptFinal_ex room to write.
  abyPlain.assign(abyCipherText.size() + 16, 0);
  int nOut = 0;
  int nFinal = 0;
  // A null context or any failing step wipes whatever was decrypted before returning. With padding
  // turned off, EVP_DecryptFinal_ex neither checks nor removes padding bytes.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), pCipher, nullptr, abyKey.data(), abyIV.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), abyPlain.data(), &nOut, abyCipherText.data(), int(abyCipherText.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), abyPlain.data() + nOut, &nFinal) != 1) {
    OPENSSL_cleanse(abyPlain.data(), abyPlain.size());
    abyPlain.clear();
    return Error::make("the AES decryption failed");
  }
  // The sum of both calls' output, so the spare block is dropped.
  abyPlain.resize(size_t(nOut + nFinal));
  return {};
}

// Steps after the reference is found; sKeyFile and sPassFile are the paths.
Result<std::string> decryptFiles(const ostreldaConnection& con, const std::string& sKeyFile,
                                 const std::string& sPassFile) {
  // The key file is read first; if that fails, the password file is not opened.
  Result<PropertyMap> keyMap = loadPropertiesFile(con, sKeyFile);
  if (!keyMap) return keyMap.error();
  // Moved into SecretProperties so the values are wiped on every return below.
  SecretProperties key{std::move(*keyMap)};
  Result<PropertyMap> passMap = loadPropertiesFile(con, sPassFile);
  if (!passMap) return passMap.error();
  SecretProperties pass{std::move(*passMap)};

  // Both files must carry version "1".
  const std::string sKeyVersion = key.get("version");
  const std::string sPassVersion = pass.get("version");
  if (sKeyVersion.empty()) return con.makeDriverError(Error(), "Password encryption key file {} is missing a version value", sKeyFile);
  if (sPassVersion.empty()) return con.makeDriverError(Error(), "Encrypted password file {} is missing a version value", sPassFile);
  if (sKeyVersion != "1") {
    return con.makeDriverError(Error(), "Password encryption key file {} contains unexpected version {}", sKeyFile, sKeyVersion);
  }
  if (sPassVersion != "1") {
    return con.makeDriverError(Error(), "Encrypted password file {} contains unexpected version {}", sPassFile, sPassVersion);
  }
  // The two match values must be present and equal, which ties a password file to its key file.
  const std::string sKeyMatch = key.get("match");
  const std::string sPassMatch = pass.get("match");
  if (sKeyMatch.empty()) return con.makeDriverError(Error(), "Password encryption key file {} is missing a match value", sKeyFile);
  if (sPassMatch.empty()) return con.makeDriverError(Error(), "Encrypted password file {} is missing a match value", sPassFile);
  if (sKeyMatch != sPassMatch) {
    return con.makeDriverError(Error(),
                               "Password encryption key file {} match value {} differs from encrypted password file {} "
                               "match value {}",
                               sKeyFile, sKeyMatch, sPassFile, sPassMatch);
  }
  const std::string sAlgorithm = key.get("algorithm");
  if (sAlgorithm.empty()) return con.makeDriverError(Error(), "Password encryption key file {} is missing an algorithm", sKeyFile);
  if (sAlgorithm != "AES") {
    return con.makeDriverError(Error(), "Password encryption key file {} contains invalid algorithm {}", sKeyFile, sAlgorithm);
  }
  const std::string sTransformation = key.get("transformation");
  if (sTransformation.empty()) {
    return con.makeDriverError(Error(), "Password encryption key file {} is missing a transformation", sKeyFile);
  }
  // E.g. "AES/CBC/NoPadding" splits into three parts, and the first must equal the algorithm.
  const std::vector<std::string_view> asParts = splitAtEvery(sTransformation, '/');
  if (asParts.size() != 3) {
    return con.makeDriverError(Error(), "Password encryption key file {} contains invalid transformation {}", sKeyFile,
                               sTransformation);
  }
  if (asParts[0] != sAlgorithm) {
    return con.makeDriverError(Error(), "Password encryption key file {} algorithm {} differs from transformation algorithm {}",
                               sKeyFile, sAlgorithm, asParts[0]);
  }
  const std::string_view sMode = asParts[1];
  if (sMode != "CBC" && sMode != "CFB" && sMode != "OFB") {
    return con.makeDriverError(Error(), "Password encryption key file {} contains invalid mode {}", sKeyFile, sMode);
  }
  if (asParts[2] != "NoPadding" && asParts[2] != "PKCS5Padding") {
    return con.makeDriverError(Error(), "Password encryption key file {} contains invalid padding {}", sKeyFile, asParts[2]);
  }
  // operator[] inserts an empty value for a missing key, which the next line reports as missing.
  const std::string& sKeyHex = key.map["key"];
  if (sKeyHex.empty()) return con.makeDriverError(Error(), "Password encryption key file {} is missing a key", sKeyFile);
  SecretBytes abyKey;
  if (Error err = decodeHex(sKeyHex, abyKey.aby)) {
    return con.makeDriverError(err, "Password encryption key file {} contains an invalid key: {}", sKeyFile, err.text());
  }
  SecretBytes abyMacKey;
  // mackey may be absent: decoding empty text gives no bytes and no error, so the MAC is then
  // computed with an empty key.
  if (Error err = decodeHex(key.map["mackey"], abyMacKey.aby)) {
    return con.makeDriverError(err, "Password encryption key file {} contains an invalid mackey: {}", sKeyFile, err.text());
  }
  const std::string sMac = key.get("mac");
  if (sMac.empty()) return con.makeDriverError(Error(), "Password encryption key file {} is missing a mac", sKeyFile);
  if (sMac != "HmacSHA1" && sMac != "HmacSHA256") {
    return con.makeDriverError(Error(), "Password encryption key file {} contains invalid mac {}", sKeyFile, sMac);
  }
  const std::string sPasswordHex = pass.get("password");
  if (sPasswordHex.empty()) return con.makeDriverError(Error(), "Encrypted password file {} is missing a password", sPassFile);
  // The ciphertext and the params are hex; the params in turn hold the IV as a DER OCTET STRING,
  // and bytes after it are ignored.
  std::vector<uint8_t> abyCipherText;
  if (Error err = decodeHex(sPasswordHex, abyCipherText)) {
    return con.makeDriverError(err, "Encrypted password file {} contains an invalid password: {}", sPassFile, err.text());
  }
  const std::string sParamsHex = pass.get("params");
  if (sParamsHex.empty()) return con.makeDriverError(Error(), "Encrypted password file {} is missing params", sPassFile);
  std::vector<uint8_t> abyParams;
  if (Error err = decodeHex(sParamsHex, abyParams)) {
    return con.makeDriverError(err, "Encrypted password file {} contains invalid hex-encoded params: {}", sPassFile,
                               err.text());
  }
  std::vector<uint8_t> abyIV;
  if (Error err = decodeOctetString(abyParams, abyIV)) {
    return con.makeDriverError(err, "Encrypted password file {} contains invalid ASN1-encoded params: {}", sPassFile,
                               err.text());
  }
  const std::string sHash = pass.get("hash");
  if (sHash.empty()) return con.makeDriverError(Error(), "Encrypted password file {} is missing hash", sPassFile);

  // Only names and lengths are logged, never key or text bytes.
  OST_DEBUG_LOG(con.logMask(),
                "DecryptPass: sPassKey_Transformation={} sPassKey_Algorithm={} len(abyKey)={} sPassKey_Mac={} "
                "len(abyMacKey)={} len(abyCipherText)={} len(abyIV)={} len(sEncPass_HashHexDigits)={}",
                sTransformation, sAlgorithm, abyKey.aby.size(), sMac, abyMacKey.aby.size(), abyCipherText.size(),
                abyIV.size(), sHash.size());

  // Integrity first: nothing is decrypted from files that fail their MAC.
  std::vector<uint8_t> abyMacInput(abyCipherText);
  // MAC input is the ciphertext, then the transformation text, then the params bytes as decoded
  // from hex, before the IV is taken out of them.
  abyMacInput.insert(abyMacInput.end(), sTransformation.begin(), sTransformation.end());
  abyMacInput.insert(abyMacInput.end(), abyParams.begin(), abyParams.end());
  uint8_t abyMac[EVP_MAX_MD_SIZE];
  unsigned int nMac = 0;
  // An empty vector's data() may be null, so a zero-length key gets a non-null pointer.
  static const uint8_t kNoKey = 0;
  const uint8_t* pMacKey = abyMacKey.aby.empty() ? &kNoKey : abyMacKey.aby.data();
  // A failed HMAC call leaves nMac at 0, which the check below treats as a mismatch.
  if (!HMAC(sMac == "HmacSHA1" ? EVP_sha1() : EVP_sha256(), pMacKey, int(abyMacKey.aby.size()), abyMacInput.data(),
            abyMacInput.size(), abyMac, &nMac)) {
    nMac = 0;
  }
  // Compared as hex text, byte for byte, so the stored hash must use the same letter case that
  // formatByteSliceAsHexDigits writes. The sizes are compared first, and CRYPTO_memcmp takes the
  // same time wherever the texts differ.
  const std::string sComputed = formatByteSliceAsHexDigits(std::span<const uint8_t>(abyMac, nMac), "");
  if (nMac == 0 || sComputed.size() != sHash.size() ||
      CRYPTO_memcmp(sComputed.data(), sHash.data(), sHash.size()) != 0) {
    return con.makeDriverError(Error(), "Hash mismatch indicates possible tampering with file {} and/or file {}", sKeyFile,
                               sPassFile);
  }

  // Wiped when this function returns; only the bytes before the first zero are copied out.
  SecretBytes abyPlain;
  if (Error err = aesDecrypt(sMode, abyKey.aby, abyIV, abyCipherText, abyPlain.aby)) {
    return con.makeDriverError(err, "Unable to decrypt password file {}", sPassFile);
  }
  // The password ends at the first zero byte or at the end of the plaintext, e.g. "secret"
  // followed by zero bytes gives "secret".
  size_t nLength = 0;
  while (nLength < abyPlain.aby.size() && abyPlain.aby[nLength] != 0) ++nLength;
  return std::string(reinterpret_cast<const char*>(abyPlain.aby.data()), nLength);
}

}  // namespace

PropertyMap parseProperties(std::string_view sText) {
  PropertyMap map;
  size_t nStart = 0;
  // The <= runs the loop once more after the last newline, so a final line without a newline is
  // still read; an empty text gives one empty line, which is skipped.
  while (nStart <= sText.size()) {
    size_t nEnd = sText.find('\n', nStart);
    if (nEnd == std::string_view::npos) nEnd = sText.size();
    const std::string_view sLine = trim(sText.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
    // Lines are trimmed first, so an indented "#" also marks a comment.
    if (sLine.empty() || sLine.front() == '#') continue;
    // Only the first '=' splits, so "a = b = c" gives key "a" and value "b = c". A line without
    // '=' becomes a key with an empty value, since substr(0, npos) takes the whole line.
    const size_t nEq = sLine.find('=');
    std::string& sValue = map[std::string(trim(sLine.substr(0, nEq)))];
    // A repeated key wipes the earlier value before the later one replaces it.
    OPENSSL_cleanse(sValue.data(), sValue.size());
    sValue = nEq == std::string_view::npos ? std::string() : std::string(trim(sLine.substr(nEq + 1)));
  }
  return map;
}

Result<PropertyMap> loadPropertiesFile(const ostreldaConnection& con, const std::string& sFileName) {
  OST_TRACE_LOG(con.logMask(), "> enter loadPropertiesFile sFileName={} {}", sFileName, con.String());
  OST_TRACE_LEAVE(con.logMask(), "< leave loadPropertiesFile sFileName={} {}", sFileName, con.String());

  Error errRead;
  WipedText text;
  // c_str() would end the path at the NUL and open a different file.
  if (sFileName.find('\0') != std::string::npos) {
    errRead = Error::make(fmt::format("open {}: the file name holds a NUL character", sFileName));
  } else {
    const int fd = open(sFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      errRead = Error::make(fmt::format("open {}: {}", sFileName, std::strerror(errno)));
    } else {
      char ac[4096];
      for (;;) {
        const ssize_t n = ::read(fd, ac, sizeof ac);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          errRead = Error::make(fmt::format("read {}: {}", sFileName, std::strerror(errno)));
          break;
        }
        if (n == 0) break;
        // The limit is checked before appending, so at most kMaxPropertiesFileBytes bytes are ever
        // held.
        if (text.s.size() + size_t(n) > kMaxPropertiesFileBytes) {
          errRead = Error::make(fmt::format("read {}: the file is longer than {} bytes", sFileName,
                                            kMaxPropertiesFileBytes));
          break;
        }
        // Grow by hand so that no unwiped copy of the text is left behind.
        if (text.s.size() + size_t(n) > text.s.capacity()) {
          // The text is copied into a buffer twice the needed size and swapped in; bigger then
          // holds the old buffer and releases it at the end of this block. E.g. 4096 bytes held
          // plus 4096 read reserves 16384.
          WipedText bigger;
          bigger.s.reserve(2 * (text.s.size() + size_t(n)));
          bigger.s = text.s;
          std::swap(bigger.s, text.s);
        }
        text.s.append(ac, size_t(n));
      }
      // The stack buffer held file bytes, so it is wiped too, after an error as well.
      OPENSSL_cleanse(ac, sizeof ac);
      close(fd);
    }
  }
  // The read error is wrapped into a driver error that names the file.
  if (errRead) return con.makeDriverError(errRead, "Unable to load properties file {}", sFileName);
  return parseProperties(text.s);
}

Result<Secret> DecryptPass(const ostreldaConnection& con, std::string_view sInput, bool bMatchEntireString) {
  const uint64_t uLog = con.logMask();
  OST_TRACE_LOG(uLog, "> enter DecryptPass {}", con.String());
  OST_TRACE_LEAVE(con.logMask(), "< leave DecryptPass {}", con.String());
  OST_DEBUG_LOG(uLog, "DecryptPass: bMatchEntireString={} len(sInput)={}", bMatchEntireString, sInput.size());

  // Only the first reference is replaced.
  const size_t nPrefix = sInput.find(kEncryptedPasswordPrefix);
  if (nPrefix == std::string_view::npos) {
    OST_DEBUG_LOG(uLog, "DecryptPass: input string does not contain encrypted password prefix ENCRYPTED_PASSWORD(");
    // No reference: the input comes back unchanged and no file is read.
    return Secret(sInput);
  }
  const size_t nArgs = nPrefix + kEncryptedPasswordPrefix.size();
  // The first ')' after the prefix closes the reference.
  const size_t nSuffix = sInput.find(')', nArgs);
  if (nSuffix == std::string_view::npos) {
    return con.makeDriverError(Error(), "Encrypted password string contains prefix {} but is missing suffix {}",
                               kEncryptedPasswordPrefix, ")");
  }
  // E.g. "pw=ENCRYPTED_PASSWORD(file:k,file:p);" has 3 leading and 1 trailing character, which
  // bMatchEntireString refuses.
  const size_t nTrailing = sInput.size() - nSuffix - 1;
  if (bMatchEntireString && (nPrefix > 0 || nTrailing > 0)) {
    return con.makeDriverError(Error(),
                               "The password must consist solely of an encrypted password string, but it contains {} "
                               "leading character(s) and {} trailing character(s) outside the encrypted password string",
                               nPrefix, nTrailing);
  }
  const std::string_view sArgs = sInput.substr(nArgs, nSuffix - nArgs);
  // Exactly two names; a comma inside a path makes three and is refused.
  const std::vector<std::string_view> asArgs = splitAtEvery(sArgs, ',');
  if (asArgs.size() != 2) {
    return con.makeDriverError(Error(),
                               "The encrypted password string contains {} resource name(s), but must contain 2 resource "
                               "names",
                               asArgs.size());
  }
  const std::string_view sKeyArg = asArgs[0];
  const std::string_view sPassArg = asArgs[1];
  // An empty name has no outer whitespace, so the emptiness checks below still catch it.
  if (hasOuterSpace(sKeyArg)) {
    return con.makeDriverError(Error(),
                               "The first argument of the encrypted password string (the password encryption key "
                               "resource name) contains non-permitted whitespace");
  }
  if (hasOuterSpace(sPassArg)) {
    return con.makeDriverError(Error(),
                               "The second argument of the encrypted password string (the encrypted password resource "
                               "name) contains non-permitted whitespace");
  }
  if (sKeyArg.empty()) {
    return con.makeDriverError(Error(),
                               "The first argument of the encrypted password string (the password encryption key "
                               "resource name) is missing");
  }
  if (sPassArg.empty()) {
    return con.makeDriverError(Error(),
                               "The second argument of the encrypted password string (the encrypted password resource "
                               "name) is missing");
  }
  OST_DEBUG_LOG(uLog, "DecryptPass: sPasswordEncryptionKeyResourceName={} sEncryptedPasswordResourceName={}", sKeyArg,
                sPassArg);
  // substr on a name shorter than the prefix yields the whole name, which then differs from the
  // prefix.
  if (sKeyArg.substr(0, kFilePrefix.size()) != kFilePrefix) {
    return con.makeDriverError(Error(),
                               "The first argument of the encrypted password string (the password encryption key "
                               "resource name) does not start with the required prefix file:");
  }
  if (sPassArg.substr(0, kFilePrefix.size()) != kFilePrefix) {
    return con.makeDriverError(Error(),
                               "The second argument of the encrypted password string (the encrypted password resource "
                               "name) does not start with the required prefix file:");
  }
  const std::string sKeyFile(sKeyArg.substr(kFilePrefix.size()));
  const std::string sPassFile(sPassArg.substr(kFilePrefix.size()));
  OST_DEBUG_LOG(uLog, "DecryptPass: sPasswordEncryptionKeyFileName={} sEncryptedPasswordFileName={}", sKeyFile, sPassFile);

  // Failures from decryptFiles are returned unchanged.
  Result<std::string> password = decryptFiles(con, sKeyFile, sPassFile);
  if (!password) return password.error();
  WipedText sPassword{std::move(*password)};
  WipingString sOutput;
  sOutput.reserve(nPrefix + sPassword.s.size() + nTrailing);
  // The text around the reference is kept: the leading text, then the password, then everything
  // after ')'.
  sOutput.append(sInput.substr(0, nPrefix)).append(sPassword.s).append(sInput.substr(nSuffix + 1));
  OST_DEBUG_LOG(uLog, "DecryptPass: len(sDecryptedPassword)={} len(sOutput)={}", sPassword.s.size(), sOutput.size());
  return Secret(std::string_view(sOutput));
}

}  // namespace ostrelda
