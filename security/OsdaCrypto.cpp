/*
 * Wraps OpenSSL for three contexts: AES encryption and decryption, SHA digests and HMAC, and
 * finite-field Diffie-Hellman. An algAESCtx is keyed once by aesInitializeCipher, which builds
 * separate encrypt and decrypt EVP contexts with OpenSSL padding off. Each message then passes
 * checkModeAndIv, gets a fresh IV through setIv, and is padded or unpadded by this code itself.
 * algSHACtx fetches its digest at construction; setKeyInDigestCtx must run before any HMAC call,
 * and the digest and HMAC paths share compute and verify. algDHCtx needs storeKeys, then
 * generateKeys (optionally after setPrivateKey), before getPublicKey, generateSecret and
 * getSecretKey. newCipher and newDigest attach fresh, unkeyed contexts to an algQOP.
 */
#include "security/OsdaCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <string>

namespace ostrelda::sec {
namespace {

QzgssStatus ok(uint32_t uMinor = 0) { return QzgssStatus{kCryptoOk, uMinor, Error()}; }

// A failing crypto status; nSkip 1 leaves this helper out of the call chain.
__attribute__((noinline)) QzgssStatus fail(uint32_t uMinor, const Error& errCause = Error()) {
  // The noinline attribute and the empty asm after the call keep this function as a real frame
  // that is not merged into its caller, so skipping one frame lands on the caller.
  QzgssStatus st = qzgssFail(kCryptoFail, uMinor, errCause, 1);
  asm volatile("" ::: "memory");
  return st;
}

// The platform's pending error as an error value; drains the OpenSSL queue.
Error opensslError(const char* pcWhat) {
  // Only the oldest queued error is put into the text; the rest of the queue is cleared so that
  // later calls do not report stale errors.
  unsigned long uErr = ERR_get_error();
  std::string s = fmt::format("{} failed", pcWhat);
  if (uErr != 0) {
    char ac[256];
    ERR_error_string_n(uErr, ac, sizeof ac);
    s += fmt::format(": {}", ac);
  }
  ERR_clear_error();
  return Error::make(std::move(s));
}

bool isPaddedMode(uint32_t uMode) { return uMode == kModeCBC || uMode == kModeECB || uMode == kModeOFB; }
bool isGcmMode(uint32_t uMode) { return uMode == kModeGCM || uMode == kModeAEADGCM || uMode == kModeGCM96; }

// The length aesEncrypt produces, or false for a mode that encrypts nothing.
bool encryptedLength(uint32_t uMode, uint64_t uPlain, uint64_t* puOut) {
  if (isPaddedMode(uMode)) {
    *puOut = uPlain + kAesBlockSize - (uPlain % kAesBlockSize);
    return true;
  }
  if (isGcmMode(uMode) || uMode == kModeCTR) {
    *puOut = uPlain;
    return true;
  }
  return false;
}

// OpenSSL cipher name for a mode and key length; nullptr when none serves.
const char* cipherName(uint32_t uMode, uint32_t uKeyLen) {
  static constexpr const char* kNames[][3] = {
      {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"}, {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
      {"AES-128-OFB", "AES-192-OFB", "AES-256-OFB"}, {"AES-128-CTR", "AES-192-CTR", "AES-256-CTR"},
      {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"}};
  int nRow = -1;
  switch (uMode) {
    case kModeCBC: nRow = 0; break;
    case kModeECB: nRow = 1; break;
    case kModeOFB: nRow = 2; break;
    case kModeCTR: nRow = 3; break;
    case kModeGCM:
    case kModeAEADGCM:
    case kModeGCM96: nRow = 4; break;
    default: return nullptr;
  }
  // The column comes from the key length in bytes: 16, 24 and 32 map to 0, 1 and 2. The only
  // caller passes just these three lengths.
  return kNames[nRow][uKeyLen / 8 - 2];
}

size_t totalSize(ByteParts parts) {
  size_t n = 0;
  for (ByteView p : parts) n += p.size();
  return n;
}

const char* digestName(uint32_t uDigest) {
  switch (uDigest) {
    case kDigestSHA1: return "SHA1";
    case kDigestSHA256: return "SHA256";
    case kDigestSHA512: return "SHA512";
    default: return nullptr;
  }
}

uint32_t digestLength(uint32_t uDigest) {
  switch (uDigest) {
    case kDigestSHA1: return 20;
    case kDigestSHA256: return 32;
    case kDigestSHA512: return 64;
    default: return 0;
  }
}

EVP_MAC* hmacAlgorithm() {
  // Fetched once, under C++'s thread-safe static initialisation, and kept for the life of the
  // process; it stays null if the fetch fails, which the caller checks.
  static EVP_MAC* s_pMac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return s_pMac;
}

void wipe(Bytes& aby) {
  // The bytes are cleansed before clear, because clear alone would leave the old key in the
  // buffer's memory.
  if (!aby.empty()) OPENSSL_cleanse(aby.data(), aby.size());
  aby.clear();
}

}  // namespace

// ------------------------------------------------------------------ AES

algAESCtx::algAESCtx() = default;

algAESCtx::~algAESCtx() {
  EVP_CIPHER_CTX_free(cipher.enc);
  EVP_CIPHER_CTX_free(cipher.dec);
  wipe(key);
}

QzgssStatus algAESCtx::aesInitializeCipher(QzgssLogger* logger, const algQOP& qop, ByteView keyIn) {
  QzTraceScope trace(logger, "algAESCtxAesInitializeCipher");
  if (version != kAesCtxVersion) {
    QZ_DEBUG(logger, "aesInitializeCipher: algAESCtx {} version does not match expected {}.", version,
             kAesCtxVersion);
    return fail(kMinorAesBadCtx);
  }
  if (qop.cipher != kCipherAES) {
    QZ_DEBUG(logger, "aesInitializeCipher: QOP cipher is not AES: {}", qop.cipher);
    return fail(kMinorAesBadQop);
  }
  uint32_t uKeyLen = 0;
  switch (qop.keySize) {
    case 128: uKeyLen = 16; break;
    case 192: uKeyLen = 24; break;
    case 256: uKeyLen = 32; break;
    default:
      QZ_DEBUG(logger, "aesInitializeCipher: QOP keySize ({}) not a legal value", qop.keySize);
      return fail(kMinorAesBadKeyLen);
  }
  if (keyIn.size() < uKeyLen) {
    QZ_DEBUG(logger, "aesInitializeCipher: length of key is less than context keylength");
    return fail(kMinorAesShortKey);
  }
  ByteView k = keyIn.first(uKeyLen);
  // New contexts are built aside and swapped in only on success, so a failed re-key leaves the
  // previous key and contexts usable.
  Cipher fresh;
  // A mode without an OpenSSL name leaves fresh empty; the old contexts are still freed below, so
  // later encrypt and decrypt calls fail the context check.
  if (const char* pcName = cipherName(qop.mode, uKeyLen)) {
    EVP_CIPHER* pCipher = EVP_CIPHER_fetch(nullptr, pcName, nullptr);
    fresh.enc = EVP_CIPHER_CTX_new();
    fresh.dec = EVP_CIPHER_CTX_new();
    bool bOk = pCipher != nullptr && fresh.enc != nullptr && fresh.dec != nullptr &&
               EVP_CipherInit_ex2(fresh.enc, pCipher, k.data(), nullptr, 1, nullptr) == 1 &&
               EVP_CipherInit_ex2(fresh.dec, pCipher, k.data(), nullptr, 0, nullptr) == 1 &&
               EVP_CIPHER_CTX_set_padding(fresh.enc, 0) == 1 && EVP_CIPHER_CTX_set_padding(fresh.dec, 0) == 1;
    EVP_CIPHER_free(pCipher);
    if (!bOk) {
      Error errCause = opensslError("AES key set-up");
      EVP_CIPHER_CTX_free(fresh.enc);
      EVP_CIPHER_CTX_free(fresh.dec);
      QZ_DEBUG(logger, "aesInitializeCipher: error when generating encryption and decryption keys");
      return fail(kMinorAesKeySetup, errCause);
    }
  }
  EVP_CIPHER_CTX_free(cipher.enc);
  EVP_CIPHER_CTX_free(cipher.dec);
  cipher = fresh;
  wipe(key);
  // Only the first uKeyLen bytes of keyIn are kept; any longer input is ignored.
  key.assign(k.begin(), k.end());
  keylen = uKeyLen;
  qopMode = qop.mode;
  return ok();
}

QzgssStatus algAESCtx::aesReturnLength(QzgssLogger* logger, uint64_t plainDataLength, uint64_t* pEncryptedLength) {
  *pEncryptedLength = 0;
  // This is tested separately so that this mode gets its own debug text, even though
  // encryptedLength would also refuse it.
  if (qopMode == kModeUnsupported) {
    QZ_DEBUG(logger, "Not currently supported");
    return fail(kMinorAesBadMode);
  }
  if (!encryptedLength(qopMode, plainDataLength, pEncryptedLength)) {
    QZ_DEBUG(logger, "Block mode not supported");
    return fail(kMinorAesBadMode);
  }
  return ok();
}

// The checks shared by encryption and decryption, in their order, up to and
// including the IV length of the mode.
QzgssStatus algAESCtx::checkModeAndIv(QzgssLogger* logger, bool bEncrypt, ByteView ivIn) const {
  // Every mode except ECB needs an IV; the checks run in this order, so a missing IV is reported
  // before a bad mode.
  if (qopMode != kModeECB && ivIn.empty()) {
    QZ_DEBUG(logger, "aesEncrypt: IV is missing");
    return fail(kMinorAesBadParam);
  }
  if (qopMode == kModeCFBLegacy) {
    QZ_DEBUG(logger, "CFB legacy mode is no longer supported");
    return fail(kMinorAesBadMode);
  }
  // Accepts only mode values from 1 up to kModeGCM96, the highest mode number checked here.
  if (qopMode == 0 || qopMode > kModeGCM96) {
    if (bEncrypt) {
      QZ_DEBUG(logger, "aesEncrypt: QOP mode value ({}) is out of bounds", qopMode);
    } else {
      QZ_DEBUG(logger, "aesDecrypt: QOP mode value ({}) is out of bounds", qopMode);
    }
    return fail(kMinorAesBadMode);
  }
  if (qopMode == kModeUnsupported) {
    QZ_DEBUG(logger, "Not currently supported");
    return fail(kMinorAesBadMode);
  }
  // CBC, OFB and CTR take exactly one block of IV. GCM96 needs exactly kGcm96NonceLength, while
  // the other GCM modes take any non-empty nonce.
  if ((qopMode == kModeCBC || qopMode == kModeOFB || qopMode == kModeCTR) && ivIn.size() != kAesBlockSize) {
    return fail(kMinorAesBadParam);
  }
  if (qopMode == kModeGCM96 && ivIn.size() != kGcm96NonceLength) {
    if (bEncrypt) {
      QZ_DEBUG(logger, "aesEncrypt: Length of iv ({}) doesn't conform to 96 byte requirement", ivIn.size());
    } else {
      QZ_DEBUG(logger, "aesDecrypt: Length of iv ({}) doesn't conform to 96 byte requirement", ivIn.size());
    }
    return fail(kMinorAesBadParam);
  }
  // Both contexts are absent when no key was set or the mode had no cipher name.
  if (cipher.enc == nullptr || cipher.dec == nullptr) return fail(kMinorAesBadCtx);
  return ok();
}

// Re-initialises a keyed context for one message with the given IV (none for ECB).
bool algAESCtx::setIv(EVP_CIPHER_CTX* pCtx, ByteView ivIn, bool bEncrypt) {
  // Passing a null cipher and key keeps the existing key schedule and only resets the context for
  // a new message.
  if (qopMode == kModeECB) return EVP_CipherInit_ex2(pCtx, nullptr, nullptr, nullptr, bEncrypt, nullptr) == 1;
  if (isGcmMode(qopMode)) {
    // The nonce length may differ per message; change it only when it does.
    if (EVP_CIPHER_CTX_get_iv_length(pCtx) != static_cast<int>(ivIn.size()) &&
        EVP_CIPHER_CTX_ctrl(pCtx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(ivIn.size()), nullptr) != 1) {
      return false;
    }
  }
  // For GCM the nonce length has been set above, before the IV itself is loaded, as OpenSSL
  // requires.
  return EVP_CipherInit_ex2(pCtx, nullptr, nullptr, ivIn.data(), bEncrypt, nullptr) == 1;
}

QzgssStatus algAESCtx::aesEncryptTo(QzgssLogger* logger, ByteParts parts, ByteView ivIn, uint8_t* pOut,
                                    uint8_t* pTag) {
  QzTraceScope trace(logger, "algAESCtxAesEncrypt");
  // The parts are encrypted as one concatenated message, so pOut must hold encryptedLength of
  // their total size.
  size_t nTotal = totalSize(parts);
  if (nTotal == 0) {
    QZ_DEBUG(logger, "aesEncrypt: Input is missing");
    return fail(kMinorAesBadParam);
  }
  if (QzgssStatus st = checkModeAndIv(logger, true, ivIn); st.Major != kCryptoOk) return st;

  EVP_CIPHER_CTX* pCtx = cipher.enc;
  if (!setIv(pCtx, ivIn, true)) {
    Error errCause = opensslError("AES encryption set-up");
    if (isGcmMode(qopMode)) {
      QZ_DEBUG(logger, "aesEncrypt: Could not create new cipher wrapped with GCM, returned error {}", errCause.text());
    }
    return fail(kMinorAesBadParam, errCause);
  }
  uint8_t* p = pOut;
  int nOut = 0;
  bool bOk = true;
  for (ByteView part : parts) {
    // Empty parts are skipped so that no zero-length update reaches OpenSSL.
    if (part.empty()) continue;
    bOk = EVP_EncryptUpdate(pCtx, p, &nOut, part.data(), static_cast<int>(part.size())) == 1;
    if (!bOk) break;
    p += nOut;
  }
  if (bOk && isPaddedMode(qopMode)) {
    std::array<uint8_t, kAesBlockSize> pad;
    // The pad length n is between 1 and the block size and every pad byte equals n; with a 16-byte
    // block and 20 input bytes, twelve 0x0C bytes bring the output to 32.
    uint8_t n = static_cast<uint8_t>(kAesBlockSize - nTotal % kAesBlockSize);
    pad.fill(n);
    bOk = EVP_EncryptUpdate(pCtx, p, &nOut, pad.data(), n) == 1;
    if (bOk) p += nOut;
  }
  // With padding off, Final normally writes nothing, but for GCM it completes the tag that is read
  // next.
  bOk = bOk && EVP_EncryptFinal_ex(pCtx, p, &nOut) == 1;
  std::array<uint8_t, kGcmTagLength> tag{};
  if (bOk && isGcmMode(qopMode)) {
    bOk = EVP_CIPHER_CTX_ctrl(pCtx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
  }
  if (!bOk) return fail(kMinorAesBadParam, opensslError("AES encryption"));
  if (isGcmMode(qopMode)) {
    // The tag is kept in auth_tag, and is also copied out when the caller supplies pTag.
    auth_tag.assign(tag.begin(), tag.end());
    if (pTag != nullptr) std::copy(tag.begin(), tag.end(), pTag);
  }
  return ok();
}

QzgssStatus algAESCtx::aesEncrypt(QzgssLogger* logger, ByteView source, ByteView ivIn, Bytes* pEncrypted,
                                  Bytes* pAuthTag) {
  uint64_t nLen = 0;
  // For a mode that encryptedLength does not know, the buffer stays empty and the mode is left to
  // the checks in aesEncryptTo.
  if (!encryptedLength(qopMode, source.size(), &nLen)) nLen = 0;
  Bytes out(nLen);
  std::array<uint8_t, kGcmTagLength> tag{};
  QzgssStatus st = aesEncryptTo(logger, {source}, ivIn, out.data(), tag.data());
  if (st.Major != kCryptoOk) return st;
  *pEncrypted = std::move(out);
  if (isGcmMode(qopMode)) {
    pAuthTag->assign(tag.begin(), tag.end());
  } else {
    pAuthTag->clear();
  }
  return st;
}

QzgssStatus algAESCtx::aesDecryptTo(QzgssLogger* logger, ByteView ciphertext, ByteView tag, ByteView ivIn,
                                    uint8_t* pOut, size_t* pnOut) {
  QzTraceScope trace(logger, "algAESCtxAesDecrypt");
  *pnOut = 0;
  // Empty ciphertext is allowed only together with a tag, as with a GCM message that has an empty
  // body.
  if (ciphertext.empty() && tag.empty()) {
    QZ_DEBUG(logger, "aesDecrypt: Encrypted input is missing");
    return fail(kMinorAesBadParam);
  }
  if (QzgssStatus st = checkModeAndIv(logger, false, ivIn); st.Major != kCryptoOk) return st;
  // CBC and ECB ciphertext must be whole blocks; the other modes are not checked for length.
  if (qopMode == kModeCBC && ciphertext.size() % kAesBlockSize != 0) return fail(kMinorAesBadInputLen);
  if (qopMode == kModeECB && ciphertext.size() % kAesBlockSize != 0) {
    QZ_DEBUG(logger, "aesEncrypt: ECB encrypted length must be multiple of the blocksize");
    return fail(kMinorAesBadInputLen);
  }
  bool bGcm = isGcmMode(qopMode);
  // A tag of any other length fails as a verification error before any decryption work is done.
  if (bGcm && tag.size() != kGcmTagLength) {
    Error errCause = Error::make("GCM input is shorter than its tag");
    QZ_DEBUG(logger, "aesDecrypt: Could not decrypt encrypted bytes, returned error {}", errCause.text());
    return fail(kMinorShaVerify, errCause);
  }

  EVP_CIPHER_CTX* pCtx = cipher.dec;
  if (!setIv(pCtx, ivIn, false)) {
    Error errCause = opensslError("AES decryption set-up");
    if (bGcm) QZ_DEBUG(logger, "aesDecrypt: Could not create GCM context, returned error {}", errCause.text());
    return fail(kMinorAesBadParam, errCause);
  }
  int nOut = 0;
  int nFinal = 0;
  // pOut must hold ciphertext.size() bytes, since with padding off the update writes at most that
  // many.
  bool bOk = ciphertext.empty() ||
             EVP_DecryptUpdate(pCtx, pOut, &nOut, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1;
  if (bOk && bGcm) {
    // The expected tag is set after the data and before Final, which is where OpenSSL checks it; a
    // mismatch is reported as a verification failure.
    bOk = EVP_CIPHER_CTX_ctrl(pCtx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                              const_cast<uint8_t*>(tag.data())) == 1;
  }
  bOk = bOk && EVP_DecryptFinal_ex(pCtx, pOut + nOut, &nFinal) == 1;
  if (!bOk) {
    Error errCause = opensslError("AES decryption");
    if (bGcm) {
      QZ_DEBUG(logger, "aesDecrypt: Could not decrypt encrypted bytes, returned error {}", errCause.text());
      return fail(kMinorShaVerify, errCause);
    }
    return fail(kMinorAesBadParam, errCause);
  }
  size_t nLen = static_cast<size_t>(nOut) + static_cast<size_t>(nFinal);
  if (isPaddedMode(qopMode)) {
    // The pad length comes from the peer's data: it must lie inside the plaintext.
    size_t nPad = nLen == 0 ? 0 : pOut[nLen - 1];
    if (nPad > nLen) {
      QZ_DEBUG(logger, "aesDecrypt: pad value {} exceeds the decrypted length {}", nPad, nLen);
      OPENSSL_cleanse(pOut, nLen);
      return fail(kMinorAesBadPad);
    }
    nLen -= nPad;
  }
  *pnOut = nLen;
  return ok();
}

QzgssStatus aesDecryptJoinedTo(algCipherFn& cipher, QzgssLogger* logger, ByteView encrypted, ByteView iv,
                               uint8_t* pOut, size_t* pnOut) {
  ByteView ct = encrypted;
  ByteView tag;
  // For GCM the last kGcmTagLength bytes are the tag. Shorter input keeps an empty tag, which
  // aesDecryptTo refuses.
  if (isGcmMode(cipher.mode()) && encrypted.size() >= kGcmTagLength) {
    ct = encrypted.first(encrypted.size() - kGcmTagLength);
    tag = encrypted.last(kGcmTagLength);
  }
  return cipher.aesDecryptTo(logger, ct, tag, iv, pOut, pnOut);
}

QzgssStatus algAESCtx::aesDecrypt(QzgssLogger* logger, ByteView encrypted, ByteView ivIn, Bytes* pDecrypted) {
  // The plaintext never exceeds the input size, so this buffer is trimmed to the length that
  // aesDecryptTo reports.
  Bytes out(encrypted.size());
  size_t nLen = 0;
  QzgssStatus st = aesDecryptJoinedTo(*this, logger, encrypted, ivIn, out.data(), &nLen);
  if (st.Major != kCryptoOk) return st;
  out.resize(nLen);
  *pDecrypted = std::move(out);
  return st;
}

QzgssStatus newCipher(algQOP* algQop) {
  if (algQop == nullptr) return fail(kMinorAesBadParam);
  if (algQop->cipher != kCipherAES) {
    algQop->cipherCtx.reset();
    return fail(kMinorAesBadQop);
  }
  // The new context has no key yet; aesInitializeCipher must run before it can encrypt.
  algQop->cipherCtx = std::make_shared<algAESCtx>();
  return ok(kMinorAlgSuccess);
}

// ------------------------------------------------------------------ SHA and HMAC

algSHACtx::algSHACtx(uint32_t uVersion, uint32_t uDigest) : version(uVersion), digest(uDigest) {
  // An unknown digest leaves m_pMd null, which getHashType later reports; validateAlgSHACtx checks
  // only the digest number.
  if (const char* pcName = digestName(uDigest)) m_pMd = EVP_MD_fetch(nullptr, pcName, nullptr);
  m_pMdCtx = EVP_MD_CTX_new();
}

algSHACtx::~algSHACtx() {
  EVP_MAC_CTX_free(m_pMacCtx);
  EVP_MD_CTX_free(m_pMdCtx);
  EVP_MD_free(m_pMd);
  wipe(key);
}

QzgssStatus algSHACtx::validateAlgSHACtx(QzgssLogger* logger) const {
  // Only the two known versions with a digest of known length pass, and every public digest and
  // HMAC entry point runs this check first.
  if (version != kShaCtxVersionSHA1 && version != kShaCtxVersionSHA2) return fail(kMinorShaBadCtx);
  if (digestLength(digest) == 0) return fail(kMinorShaVerify);
  return ok(kMinorAlgSuccess);
}

QzgssStatus algSHACtx::getHashType(QzgssLogger* logger, hashType* pHashType) {
  *pHashType = nullptr;
  if (digestLength(digest) == 0 || m_pMd == nullptr) return fail(kMinorShaVerify);
  *pHashType = m_pMd;
  return ok(kMinorAlgSuccess);
}

QzgssStatus algSHACtx::getDigestLength(QzgssLogger* logger, uint32_t* puDigestLength) {
  *puDigestLength = digestLength(digest);
  if (*puDigestLength == 0) return fail(kMinorShaVerify);
  return ok(kMinorAlgSuccess);
}

QzgssStatus algSHACtx::setKeyInDigestCtx(QzgssLogger* logger, const algQOP& algQop, ByteView keyIn,
                                         uint32_t* puKeyLen) {
  *puKeyLen = 0;
  if (QzgssStatus st = validateAlgSHACtx(logger); st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "setKeyInDigestCtx: validateAlgSHACtx failed: {}", formatQzgssStatusErrOnly(st));
    return fail(st.Minor, st.Err);
  }
  // Keys shorter than 16 bytes are refused before the QOP key size is looked at, each case with
  // its own minor code.
  if (keyIn.size() < 16) return fail(kMinorDigestKeyTooSmall);
  uint32_t uKeyLen = 0;
  switch (algQop.keySize) {
    case 128: uKeyLen = 16; break;
    case 192: uKeyLen = 24; break;
    case 256: uKeyLen = 32; break;
    default: return fail(kMinorDigestBadKeyLen);
  }
  if (keyIn.size() < uKeyLen) return fail(kMinorDigestShortKey);
  ByteView k = keyIn.first(uKeyLen);

  // The HMAC uses the context's own digest, not algQop's; validation above guarantees that
  // digestName is not null here.
  EVP_MAC_CTX* pMac = hmacAlgorithm() != nullptr ? EVP_MAC_CTX_new(hmacAlgorithm()) : nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName(digest)), 0),
      OSSL_PARAM_construct_end()};
  if (pMac == nullptr || EVP_MAC_init(pMac, k.data(), k.size(), params) != 1) {
    EVP_MAC_CTX_free(pMac);
    return fail(kMinorHmacNoKey, opensslError("HMAC key set-up"));
  }
  // The old HMAC context is replaced only after the new one has been initialised with the key.
  EVP_MAC_CTX_free(m_pMacCtx);
  m_pMacCtx = pMac;
  wipe(key);
  key.assign(k.begin(), k.end());
  keyLen = uKeyLen;
  *puKeyLen = uKeyLen;
  return ok(kMinorAlgSuccess);
}

// Computes a plain digest or an HMAC of the parts into pOut (validated context).
QzgssStatus algSHACtx::compute(QzgssLogger* logger, Op op, ByteParts parts, uint8_t* pOut, uint32_t* puLen,
                               const char* pcCaller) {
  hashType mdOfCtx = nullptr;
  if (QzgssStatus st = getHashType(logger, &mdOfCtx); st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "{}: getHashType failed: {}", pcCaller, formatQzgssStatusErrOnly(st));
    return st;
  }
  if (QzgssStatus st = getDigestLength(logger, puLen); st.Major != kCryptoOk) {
    // *puLen becomes the digest size, which later limits the output and is compared with the
    // length OpenSSL reports, so pOut needs that many bytes.
    QZ_DEBUG(logger, "{}: getDigestLength failed: {}", pcCaller, formatQzgssStatusErrOnly(st));
    return st;
  }
  bool bOk = true;
  if (op == Op::kDigest) {
    bOk = m_pMdCtx != nullptr && EVP_DigestInit_ex2(m_pMdCtx, mdOfCtx, nullptr) == 1;
    for (ByteView p : parts) bOk = bOk && EVP_DigestUpdate(m_pMdCtx, p.data(), p.size()) == 1;
    unsigned int uLen = 0;
    bOk = bOk && EVP_DigestFinal_ex(m_pMdCtx, pOut, &uLen) == 1 && uLen == *puLen;
  } else {
    // A null key re-initialises the HMAC with the key set once.
    bOk = EVP_MAC_init(m_pMacCtx, nullptr, 0, nullptr) == 1;
    for (ByteView p : parts) bOk = bOk && EVP_MAC_update(m_pMacCtx, p.data(), p.size()) == 1;
    size_t nLen = 0;
    bOk = bOk && EVP_MAC_final(m_pMacCtx, pOut, &nLen, *puLen) == 1 && nLen == *puLen;
  }
  if (!bOk) return fail(op == Op::kDigest ? kMinorShaBadParam : kMinorHmacNoKey, opensslError("digest"));
  return ok(kMinorAlgSuccess);
}

QzgssStatus algSHACtx::generateDigestTo(QzgssLogger* logger, ByteParts parts, uint8_t* pOut) {
  if (QzgssStatus st = validateAlgSHACtx(logger); st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "generateDigest: validateAlgSHACtx failed: {}", formatQzgssStatusErrOnly(st));
    return fail(st.Minor, st.Err);
  }
  if (totalSize(parts) == 0) return fail(kMinorShaBadParam);
  uint32_t uLen = 0;
  QzgssStatus st = compute(logger, Op::kDigest, parts, pOut, &uLen, "generateDigest");
  if (st.Major == kCryptoOk) md.assign(pOut, pOut + uLen);
  return st;
}

QzgssStatus algSHACtx::generateHMACTo(QzgssLogger* logger, ByteParts parts, uint8_t* pOut) {
  if (QzgssStatus st = validateAlgSHACtx(logger); st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "generateHMAC: validateAlgSHACtx failed: {}", formatQzgssStatusErrOnly(st));
    return fail(st.Minor, st.Err);
  }
  if (totalSize(parts) == 0) return fail(kMinorShaBadParam);
  // An HMAC needs a successful setKeyInDigestCtx first; keyLen stays 0 until then.
  if (keyLen == 0 || m_pMacCtx == nullptr) return fail(kMinorHmacNoKey);
  uint32_t uLen = 0;
  QzgssStatus st = compute(logger, Op::kHmac, parts, pOut, &uLen, "generateHMAC");
  if (st.Major == kCryptoOk) md.assign(pOut, pOut + uLen);
  return st;
}

QzgssStatus algSHACtx::verify(QzgssLogger* logger, Op op, ByteParts parts, ByteView abyDigest,
                              const char* pcCaller) {
  std::array<uint8_t, kMaxDigestLength> calc;
  uint32_t uLen = 0;
  if (QzgssStatus st = compute(logger, op, parts, calc.data(), &uLen, pcCaller); st.Major != kCryptoOk) return st;
  // The lengths must match and the comparison takes time independent of where the bytes differ;
  // the computed value is wiped either way.
  bool bMatch = abyDigest.size() == uLen && CRYPTO_memcmp(calc.data(), abyDigest.data(), uLen) == 0;
  OPENSSL_cleanse(calc.data(), calc.size());
  if (!bMatch) return fail(kMinorShaVerify);
  return ok(kMinorAlgSuccess);
}

QzgssStatus algSHACtx::verifyHMACParts(QzgssLogger* logger, ByteParts parts, ByteView abyDigest) {
  if (QzgssStatus st = validateAlgSHACtx(logger); st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "verifyHMAC: validateAlgSHACtx failed: {}", formatQzgssStatusErrOnly(st));
    return fail(st.Minor, st.Err);
  }
  if (keyLen == 0 || m_pMacCtx == nullptr) return fail(kMinorHmacNoKey);
  if (totalSize(parts) == 0 || abyDigest.empty()) return fail(kMinorShaBadParam);
  return verify(logger, Op::kHmac, parts, abyDigest, "verifyHMAC");
}

QzgssStatus algSHACtx::verifyDigestParts(QzgssLogger* logger, ByteParts parts, ByteView abyDigest) {
  if (QzgssStatus st = validateAlgSHACtx(logger); st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "verifyDigest: validateAlgSHACtx failed: {}", formatQzgssStatusErrOnly(st));
    return fail(st.Minor, st.Err);
  }
  if (totalSize(parts) == 0 || abyDigest.empty()) return fail(kMinorShaBadParam);
  return verify(logger, Op::kDigest, parts, abyDigest, "verifyDigest");
}

QzgssStatus algSHACtx::generateDigest(QzgssLogger* logger, ByteView abyData, Bytes* pabyDigest) {
  std::array<uint8_t, kMaxDigestLength> out;
  QzgssStatus st = generateDigestTo(logger, {abyData}, out.data());
  // The result is copied from md, which generateDigestTo fills on success.
  if (st.Major == kCryptoOk) *pabyDigest = md;
  return st;
}

QzgssStatus algSHACtx::generateHMAC(QzgssLogger* logger, ByteView abyData, Bytes* pabyDigest) {
  std::array<uint8_t, kMaxDigestLength> out;
  QzgssStatus st = generateHMACTo(logger, {abyData}, out.data());
  if (st.Major == kCryptoOk) *pabyDigest = md;
  return st;
}

QzgssStatus algSHACtx::verifyDigest(QzgssLogger* logger, ByteView abyData, ByteView abyDigest) {
  return verifyDigestParts(logger, {abyData}, abyDigest);
}

QzgssStatus algSHACtx::verifyHMAC(QzgssLogger* logger, ByteView abyData, ByteView abyDigest) {
  return verifyHMACParts(logger, {abyData}, abyDigest);
}

QzgssStatus newDigest(algQOP* algQop) {
  if (algQop == nullptr) return fail(kMinorAesBadParam);
  uint32_t uVersion = 0;
  // SHA-1 gets the SHA1 version, and SHA-256 and SHA-512 share the SHA2 version; any other digest
  // clears digestCtx.
  switch (algQop->digest) {
    case kDigestSHA1: uVersion = kShaCtxVersionSHA1; break;
    case kDigestSHA256:
    case kDigestSHA512: uVersion = kShaCtxVersionSHA2; break;
    default:
      algQop->digestCtx.reset();
      return fail(kMinorAesBadQop);
  }
  algQop->digestCtx = std::make_shared<algSHACtx>(uVersion, algQop->digest);
  return ok(kMinorAlgSuccess);
}

// ------------------------------------------------------------------ Diffie-Hellman

algDHCtx::algDHCtx() = default;

algDHCtx::~algDHCtx() { clear(); }

// Delegates to move assignment, which first releases this object's numbers and then swaps them, so
// other ends up holding none.
algDHCtx::algDHCtx(algDHCtx&& other) noexcept { *this = std::move(other); }

algDHCtx& algDHCtx::operator=(algDHCtx&& other) noexcept {
  if (this != &other) {
    clear();
    std::swap(privateKey, other.privateKey);
    std::swap(publicKey, other.publicKey);
    std::swap(P, other.P);
    std::swap(G, other.G);
    std::swap(secretKey, other.secretKey);
    pubKeyLen = other.pubKeyLen;
    secKeyLen = other.secKeyLen;
    iVersion = other.iVersion;
    iState = other.iState;
  }
  return *this;
}

void algDHCtx::clear() noexcept {
  // The private key and the shared secret are wiped as they are freed; the public numbers are only
  // freed.
  BN_clear_free(privateKey);
  BN_free(publicKey);
  BN_free(P);
  BN_free(G);
  BN_clear_free(secretKey);
  privateKey = publicKey = P = G = secretKey = nullptr;
}

QzgssStatus algDHCtx::storeKeys(QzgssLogger* logger, ByteView pValue, ByteView gValue) {
  QzTraceScope trace(logger, "algDHCtx storeKeys");
  if (pValue.empty() || gValue.empty()) {
    QZ_DEBUG(logger, "storeKeys: P or G value is missing");
    return fail(kMinorDhBadParam);
  }
  // P comes from the peer; the exponentiations cost grows with the cube of
  // its size, so a peer must not make the logon compute for hours.
  if (pValue.size() > kMaxDhPrimeBytes) {
    QZ_DEBUG(logger, "storeKeys: P value of {} bytes is longer than {}", pValue.size(), kMaxDhPrimeBytes);
    return fail(kMinorDhBadParam, Error::make(fmt::format("The Diffie-Hellman prime of {} bytes is longer than {} bytes",
                                                          pValue.size(), kMaxDhPrimeBytes)));
  }
  BIGNUM* pP = BN_bin2bn(pValue.data(), static_cast<int>(pValue.size()), nullptr);
  BIGNUM* pG = BN_bin2bn(gValue.data(), static_cast<int>(gValue.size()), nullptr);
  if (pP == nullptr || pG == nullptr) {
    BN_free(pP);
    BN_free(pG);
    return fail(kMinorDhCompute, opensslError("storing P and G"));
  }
  BN_free(P);
  BN_free(G);
  P = pP;
  G = pG;
  // Public key and secret lengths follow P's byte length, so a 256-byte P gives 256-byte outputs
  // from getPublicKey.
  pubKeyLen = secKeyLen = static_cast<int>(pValue.size());
  return ok(kMinorAlgSuccess);
}

QzgssStatus algDHCtx::setPrivateKey(ByteView abyPrivate) {
  // The private key is kept in OpenSSL's secure heap, and any previous one is wiped only after the
  // new one is read.
  BIGNUM* pX = BN_secure_new();
  if (pX == nullptr || BN_bin2bn(abyPrivate.data(), static_cast<int>(abyPrivate.size()), pX) == nullptr) {
    BN_clear_free(pX);
    return fail(kMinorDhCompute, opensslError("storing the private key"));
  }
  BN_clear_free(privateKey);
  privateKey = pX;
  return ok(kMinorAlgSuccess);
}

namespace {

// P and G must both be set; the DEBUG texts name the asking operation.
QzgssStatus checkPG(QzgssLogger* logger, const BIGNUM* P, const BIGNUM* G) {
  if (P == nullptr) {
    QZ_DEBUG(logger, "generateKeys: P value is missing from DH context.");
    return fail(kMinorDhNoP);
  }
  if (G == nullptr) {
    QZ_DEBUG(logger, "generateKeys: G value is missing from DH context");
    return fail(kMinorDhNoG);
  }
  return ok(kMinorAlgSuccess);
}

// r = base^exp mod P, in constant time in the exponent where the modulus allows.
bool modExp(BIGNUM* r, const BIGNUM* base, BIGNUM* exp, const BIGNUM* P) {
  BN_CTX* pCtx = BN_CTX_secure_new();
  if (pCtx == nullptr) return false;
  // The constant-time path works only with an odd modulus, so the flag is set just then; it stays
  // set on the exponent afterwards.
  if (BN_is_odd(P)) BN_set_flags(exp, BN_FLG_CONSTTIME);
  bool bOk = BN_mod_exp(r, base, exp, P, pCtx) == 1;
  BN_CTX_free(pCtx);
  return bOk;
}

}  // namespace

QzgssStatus algDHCtx::generateKeys(QzgssLogger* logger) {
  QzTraceScope trace(logger, "algDHGenerateKey");
  if (QzgssStatus st = checkPG(logger, P, G); st.Major != kCryptoOk) return st;
  BIGNUM* pX = privateKey;
  // A key stored by setPrivateKey is reused; otherwise one is drawn uniformly from 0 to P-1.
  if (pX == nullptr) {
    pX = BN_secure_new();
    if (pX == nullptr || BN_priv_rand_range_ex(pX, P, 0, nullptr) != 1) {
      Error errCause = opensslError("drawing the private key");
      BN_clear_free(pX);
      QZ_DEBUG(logger, "Private key not able to be generated: {}", errCause.text());
      return fail(kMinorDhCompute, errCause);
    }
  }
  BIGNUM* pY = BN_new();
  if (pY == nullptr || !modExp(pY, G, pX, P)) {
    Error errCause = opensslError("computing the public key");
    BN_free(pY);
    // Only a key drawn in this call is freed on failure; a stored key is kept.
    if (pX != privateKey) BN_clear_free(pX);
    return fail(kMinorDhCompute, errCause);
  }
  privateKey = pX;
  BN_free(publicKey);
  publicKey = pY;
  return ok(kMinorAlgSuccess);
}

QzgssStatus algDHCtx::generateSecret(QzgssLogger* logger, ByteView peerPublicKey) {
  QzTraceScope trace(logger, "algDHCtx generateSecret");
  if (QzgssStatus st = checkPG(logger, P, G); st.Major != kCryptoOk) return st;
  // Empty peer input fails with minor code 0 and no cause.
  if (peerPublicKey.empty()) return QzgssStatus{kCryptoFail, 0, Error()};
  if (privateKey == nullptr) {
    QZ_DEBUG(logger, "generateSecret: private key is missing from DH context");
    return fail(kMinorDhCompute);
  }
  BIGNUM* pPeer = BN_bin2bn(peerPublicKey.data(), static_cast<int>(peerPublicKey.size()), nullptr);
  BIGNUM* pPm1 = BN_dup(P);
  if (pPeer == nullptr || pPm1 == nullptr || BN_sub_word(pPm1, 1) != 1) {
    BN_free(pPeer);
    BN_free(pPm1);
    return fail(kMinorDhCompute, opensslError("reading the peer's public key"));
  }
  // A peer value of 0, 1 or P-1 (or one outside the group) would force a
  // secret known to anyone watching.
  bool bInRange = BN_cmp(pPeer, BN_value_one()) > 0 && BN_cmp(pPeer, pPm1) < 0;
  BN_free(pPm1);
  if (!bInRange) {
    BN_free(pPeer);
    QZ_DEBUG(logger, "generateSecret: the peer's public key is outside 1 < Y < P-1");
    return fail(kMinorDhBadParam, Error::make("The peer's Diffie-Hellman public value is out of range"));
  }
  BIGNUM* pS = BN_secure_new();
  bool bOk = pS != nullptr && modExp(pS, pPeer, privateKey, P);
  BN_free(pPeer);
  if (!bOk) {
    BN_clear_free(pS);
    return fail(kMinorDhCompute, opensslError("computing the shared secret"));
  }
  BN_clear_free(secretKey);
  secretKey = pS;
  return ok(kMinorAlgSuccess);
}

QzgssStatus algDHCtx::getPublicKey(QzgssLogger* logger, Bytes* pPublicKey) {
  if (publicKey == nullptr) {
    QZ_DEBUG(logger, "getPublicKey: publicKey is missing from DH context");
    return fail(kMinorDhNoPublic);
  }
  if (qzDebugOn(logger)) {
    Bytes aby(static_cast<size_t>(BN_num_bytes(publicKey)));
    BN_bn2bin(publicKey, aby.data());
    logger->DebugLog(fmt::format("getPublicKey before len={}\n{}", aby.size(), qzgssHexDump(aby)));
  }
  Bytes out(static_cast<size_t>(pubKeyLen));
  // Pads the public key with leading zeros to P's length; it is below P, so it fits.
  if (BN_bn2binpad(publicKey, out.data(), pubKeyLen) < 0) return fail(kMinorDhNoPublic, opensslError("public key"));
  QZ_DEBUG(logger, "getPublicKey len={}\n{}", out.size(), qzgssHexDump(out));
  *pPublicKey = std::move(out);
  return ok(kMinorAlgSuccess);
}

QzgssStatus algDHCtx::getSecretKey(QzgssLogger* logger, Bytes* pSecretKey) {
  if (secretKey == nullptr) {
    QZ_DEBUG(logger, "getSecretKey: secretKey is missing from DH context");
    return fail(kMinorDhNoSecret);
  }
  int nBytes = BN_num_bytes(secretKey);
  // A secret with more bytes than P had is refused.
  if (nBytes > secKeyLen) return fail(kMinorDhNoSecret);
  Bytes out(static_cast<size_t>(secKeyLen), 0);
  BN_bn2bin(secretKey, out.data());
  *pSecretKey = std::move(out);
  return ok(kMinorAlgSuccess);
}

}  // namespace ostrelda::sec
