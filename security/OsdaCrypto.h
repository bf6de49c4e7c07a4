// Crypto contexts of the security library: AES cipher contexts, SHA digest
// contexts (plain digests and HMAC) and finite-field Diffie-Hellman.
//
// Unlike the layers above, every operation here reports major 1 for success
// and 0 for failure (kCryptoOk / kCryptoFail); a failure always carries an
// error and leaves the context as it was. Nothing here logs key material,
// shared secrets or private keys.
//
// A cipher or digest context is made once per negotiated QOP record
// (newCipher, newDigest), keyed once (aesInitializeCipher, setKeyInDigestCtx)
// and then only re-initialised per message: the keyed OpenSSL contexts live
// as long as the record. The *To / parts forms work on gathered inputs and
// write into the caller's final buffer, so a protected message needs no
// intermediate copies. A context is used by one thread at a time.
//
// Cipher modes (QOP mode field): 1 CBC, 3 ECB, 4 OFB (all three with PKCS#5
// padding, always applied), 7 CTR, 5 and 8 GCM with the whole IV as nonce,
// 9 GCM with a 12-byte nonce; GCM tags are 16 bytes. Modes 2 and 6 are
// refused. Digests: 4 SHA-1, 6 SHA-256, 7 SHA-512.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include <openssl/types.h>

#include "security/GsspQop.h"
#include "security/Qzgss.h"
#include "security/QzgssLogger.h"

namespace ostrelda::sec {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
// Inputs that are processed as if concatenated.
using ByteParts = std::initializer_list<ByteView>;

inline constexpr uint32_t kCipherAES = 2;

inline constexpr uint32_t kModeCBC = 1;
inline constexpr uint32_t kModeCFBLegacy = 2;
inline constexpr uint32_t kModeECB = 3;
inline constexpr uint32_t kModeOFB = 4;
inline constexpr uint32_t kModeGCM = 5;
inline constexpr uint32_t kModeUnsupported = 6;
inline constexpr uint32_t kModeCTR = 7;
inline constexpr uint32_t kModeAEADGCM = 8;
inline constexpr uint32_t kModeGCM96 = 9;

inline constexpr uint32_t kDigestSHA1 = 4;
inline constexpr uint32_t kDigestSHA256 = 6;
inline constexpr uint32_t kDigestSHA512 = 7;

inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kGcmTagLength = 16;
inline constexpr size_t kGcm96NonceLength = 12;
inline constexpr size_t kMaxDigestLength = 64;
// Longest Diffie-Hellman prime accepted from a peer (8192 bits; the offer asks for 2048).
inline constexpr size_t kMaxDhPrimeBytes = 1024;

inline constexpr uint32_t kAesCtxVersion = 0x7890ABCD;
inline constexpr uint32_t kShaCtxVersionSHA1 = 0xABCDEF90;
inline constexpr uint32_t kShaCtxVersionSHA2 = 0xABCDEF96;

// Minor codes of this layer.
inline constexpr uint32_t kMinorAlgSuccess = 0x240000C8;
inline constexpr uint32_t kMinorDhNoP = 0xE40000DD;
inline constexpr uint32_t kMinorDhNoG = 0xE40000DE;
inline constexpr uint32_t kMinorDhNoPublic = 0xE40000DF;
inline constexpr uint32_t kMinorDhCompute = 0xE40000E7;
inline constexpr uint32_t kMinorDhNoSecret = 0xE40000ED;
inline constexpr uint32_t kMinorDhBadParam = 0xE40000EE;
inline constexpr uint32_t kMinorAesBadCtx = 0xE4000106;
inline constexpr uint32_t kMinorAesBadQop = 0xE4000108;
inline constexpr uint32_t kMinorAesBadParam = 0xE4000109;
inline constexpr uint32_t kMinorAesBadKeyLen = 0xE400010B;
inline constexpr uint32_t kMinorAesShortKey = 0xE400010C;
inline constexpr uint32_t kMinorAesKeySetup = 0xE400010D;
inline constexpr uint32_t kMinorAesBadMode = 0xE4000111;
inline constexpr uint32_t kMinorAesBadInputLen = 0xE4000114;
inline constexpr uint32_t kMinorAesBadPad = 0xE4000116;
inline constexpr uint32_t kMinorShaBadCtx = 0xE4000124;
inline constexpr uint32_t kMinorShaBadParam = 0xE4000126;
inline constexpr uint32_t kMinorShaVerify = 0xE400012B;
inline constexpr uint32_t kMinorHmacNoKey = 0xE4000148;
inline constexpr uint32_t kMinorDigestKeyTooSmall = 0xE400014B;
inline constexpr uint32_t kMinorDigestBadKeyLen = 0xE400014C;
inline constexpr uint32_t kMinorDigestShortKey = 0xE400014D;
inline constexpr uint32_t kMinorFunctionNotLoaded = 0xE40000CB;

// The AES cipher context interface (only implementation: algAESCtx).
class algCipherFn {
 public:
  virtual ~algCipherFn() = default;

  // Decrypts; GCM input is the ciphertext followed by its 16-byte tag.
  virtual QzgssStatus aesDecrypt(QzgssLogger* logger, ByteView encrypted, ByteView iv, Bytes* pDecrypted) = 0;
  // Encrypts; for GCM modes *pAuthTag receives the 16-byte tag (else it is emptied).
  virtual QzgssStatus aesEncrypt(QzgssLogger* logger, ByteView source, ByteView iv, Bytes* pEncrypted,
                                 Bytes* pAuthTag) = 0;
  // Keys the context with the first keySize/8 bytes of key.
  virtual QzgssStatus aesInitializeCipher(QzgssLogger* logger, const algQOP& qop, ByteView key) = 0;
  // The length aesEncrypt produces for plainDataLength bytes (GCM tag not counted).
  virtual QzgssStatus aesReturnLength(QzgssLogger* logger, uint64_t plainDataLength, uint64_t* pEncryptedLength) = 0;

  // Encrypts the concatenation of parts into pOut, which has room for exactly
  // aesReturnLength(total) bytes; pTag (GCM modes only) has room for 16 bytes.
  virtual QzgssStatus aesEncryptTo(QzgssLogger* logger, ByteParts parts, ByteView iv, uint8_t* pOut,
                                   uint8_t* pTag) = 0;
  // Decrypts ciphertext (GCM: with its separate tag) into pOut, which has room
  // for ciphertext.size() bytes; *pnOut receives the length after padding removal.
  virtual QzgssStatus aesDecryptTo(QzgssLogger* logger, ByteView ciphertext, ByteView tag, ByteView iv,
                                   uint8_t* pOut, size_t* pnOut) = 0;
  // The mode the context was keyed for (0 before aesInitializeCipher).
  virtual uint32_t mode() const = 0;
};

// A digest descriptor from which fresh hash objects of the context's digest are made.
using hashType = const EVP_MD*;

// The SHA digest context interface (only implementation: algSHACtx).
class algDigestFn {
 public:
  virtual ~algDigestFn() = default;

  virtual QzgssStatus generateDigest(QzgssLogger* logger, ByteView abyData, Bytes* pabyDigest) = 0;
  virtual QzgssStatus generateHMAC(QzgssLogger* logger, ByteView abyData, Bytes* pabyDigest) = 0;
  virtual QzgssStatus getDigestLength(QzgssLogger* logger, uint32_t* puDigestLength) = 0;
  virtual QzgssStatus getHashType(QzgssLogger* logger, hashType* pHashType) = 0;
  virtual QzgssStatus setKeyInDigestCtx(QzgssLogger* logger, const algQOP& algQop, ByteView key,
                                        uint32_t* puKeyLen) = 0;
  virtual QzgssStatus verifyDigest(QzgssLogger* logger, ByteView abyData, ByteView abyDigest) = 0;
  virtual QzgssStatus verifyHMAC(QzgssLogger* logger, ByteView abyData, ByteView abyDigest) = 0;

  // Gathered forms: the data is the concatenation of parts; pOut has room for
  // the digest length. The verify forms compare in constant time.
  virtual QzgssStatus generateDigestTo(QzgssLogger* logger, ByteParts parts, uint8_t* pOut) = 0;
  virtual QzgssStatus generateHMACTo(QzgssLogger* logger, ByteParts parts, uint8_t* pOut) = 0;
  virtual QzgssStatus verifyDigestParts(QzgssLogger* logger, ByteParts parts, ByteView abyDigest) = 0;
  virtual QzgssStatus verifyHMACParts(QzgssLogger* logger, ByteParts parts, ByteView abyDigest) = 0;
};

// The AES context. Its OpenSSL contexts are keyed once; each message only
// sets the IV. Key bytes are wiped on destruction.
class algAESCtx final : public algCipherFn {
 public:
  algAESCtx();
  ~algAESCtx() override;
  algAESCtx(const algAESCtx&) = delete;
  algAESCtx& operator=(const algAESCtx&) = delete;

  QzgssStatus aesDecrypt(QzgssLogger* logger, ByteView encrypted, ByteView iv, Bytes* pDecrypted) override;
  QzgssStatus aesEncrypt(QzgssLogger* logger, ByteView source, ByteView iv, Bytes* pEncrypted,
                         Bytes* pAuthTag) override;
  QzgssStatus aesInitializeCipher(QzgssLogger* logger, const algQOP& qop, ByteView key) override;
  QzgssStatus aesReturnLength(QzgssLogger* logger, uint64_t plainDataLength, uint64_t* pEncryptedLength) override;
  QzgssStatus aesEncryptTo(QzgssLogger* logger, ByteParts parts, ByteView iv, uint8_t* pOut,
                           uint8_t* pTag) override;
  QzgssStatus aesDecryptTo(QzgssLogger* logger, ByteView ciphertext, ByteView tag, ByteView iv, uint8_t* pOut,
                           size_t* pnOut) override;
  uint32_t mode() const override { return qopMode; }

  // Fields in declared order; cipher is the keyed pair of OpenSSL contexts.
  struct Cipher {
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
  } cipher;
  uint32_t version = kAesCtxVersion;
  Bytes key;
  uint32_t keylen = 0;
  uint32_t qopMode = 0;
  Bytes iv;
  Bytes auth_tag;

 private:
  QzgssStatus checkModeAndIv(QzgssLogger* logger, bool bEncrypt, ByteView ivIn) const;
  bool setIv(EVP_CIPHER_CTX* pCtx, ByteView ivIn, bool bEncrypt);
};

// The SHA digest context. Digest and HMAC objects are made once and
// re-initialised per call; the MAC key is wiped on destruction.
class algSHACtx final : public algDigestFn {
 public:
  algSHACtx(uint32_t uVersion, uint32_t uDigest);
  ~algSHACtx() override;
  algSHACtx(const algSHACtx&) = delete;
  algSHACtx& operator=(const algSHACtx&) = delete;

  QzgssStatus generateDigest(QzgssLogger* logger, ByteView abyData, Bytes* pabyDigest) override;
  QzgssStatus generateHMAC(QzgssLogger* logger, ByteView abyData, Bytes* pabyDigest) override;
  QzgssStatus getDigestLength(QzgssLogger* logger, uint32_t* puDigestLength) override;
  QzgssStatus getHashType(QzgssLogger* logger, hashType* pHashType) override;
  QzgssStatus setKeyInDigestCtx(QzgssLogger* logger, const algQOP& algQop, ByteView key,
                                uint32_t* puKeyLen) override;
  QzgssStatus verifyDigest(QzgssLogger* logger, ByteView abyData, ByteView abyDigest) override;
  QzgssStatus verifyHMAC(QzgssLogger* logger, ByteView abyData, ByteView abyDigest) override;
  QzgssStatus generateDigestTo(QzgssLogger* logger, ByteParts parts, uint8_t* pOut) override;
  QzgssStatus generateHMACTo(QzgssLogger* logger, ByteParts parts, uint8_t* pOut) override;
  QzgssStatus verifyDigestParts(QzgssLogger* logger, ByteParts parts, ByteView abyDigest) override;
  QzgssStatus verifyHMACParts(QzgssLogger* logger, ByteParts parts, ByteView abyDigest) override;

  // Checks the stamp and the digest number.
  QzgssStatus validateAlgSHACtx(QzgssLogger* logger) const;

  Bytes md;
  uint32_t version;
  Bytes key;
  uint32_t keyLen = 0;
  uint32_t digest;

 private:
  enum class Op { kDigest, kHmac };
  QzgssStatus compute(QzgssLogger* logger, Op op, ByteParts parts, uint8_t* pOut, uint32_t* puLen,
                      const char* pcCaller);
  QzgssStatus verify(QzgssLogger* logger, Op op, ByteParts parts, ByteView abyDigest, const char* pcCaller);

  EVP_MD* m_pMd = nullptr;          // fetched once
  EVP_MD_CTX* m_pMdCtx = nullptr;   // plain digests
  EVP_MAC_CTX* m_pMacCtx = nullptr; // keyed once by setKeyInDigestCtx
};

// Decrypts input laid out as aesDecrypt takes it (GCM: ciphertext followed by
// its 16-byte tag) into pOut, which has room for encrypted.size() bytes.
QzgssStatus aesDecryptJoinedTo(algCipherFn& cipher, QzgssLogger* logger, ByteView encrypted, ByteView iv,
                               uint8_t* pOut, size_t* pnOut);

// Attaches a fresh AES context to the record (cipher 2 only; else the record's
// cipherCtx is cleared and {0, 0xE4000108} returned). No record: {0, 0xE4000109}.
QzgssStatus newCipher(algQOP* algQop);
// Attaches a fresh digest context (digest 4, 6 or 7; else digestCtx is cleared
// and {0, 0xE4000108} returned). No record: {0, 0xE4000109}.
QzgssStatus newDigest(algQOP* algQop);

// Finite-field Diffie-Hellman. Use in the order storeKeys, generateKeys,
// generateSecret, then getPublicKey / getSecretKey. Values are wiped when the
// context is destroyed. Move-only.
class algDHCtx {
 public:
  algDHCtx();
  ~algDHCtx();
  algDHCtx(algDHCtx&& other) noexcept;
  algDHCtx& operator=(algDHCtx&& other) noexcept;
  algDHCtx(const algDHCtx&) = delete;
  algDHCtx& operator=(const algDHCtx&) = delete;

  // P and G as unsigned big-endian numbers; both lengths become len(pValue).
  // A P longer than kMaxDhPrimeBytes is refused ({0, 0xE40000EE}).
  QzgssStatus storeKeys(QzgssLogger* logger, ByteView pValue, ByteView gValue);
  // Draws the private key from [0, P) unless one exists; public = G^private mod P.
  QzgssStatus generateKeys(QzgssLogger* logger);
  // secret = peer^private mod P. A peer value outside 1 < Y < P-1 is refused.
  QzgssStatus generateSecret(QzgssLogger* logger, ByteView peerPublicKey);
  // The public key, len(P) bytes, big-endian, right-aligned.
  QzgssStatus getPublicKey(QzgssLogger* logger, Bytes* pPublicKey);
  // The secret, len(P) bytes: its minimal big-endian bytes followed by zero bytes.
  QzgssStatus getSecretKey(QzgssLogger* logger, Bytes* pSecretKey);
  // Sets the private key (an unsigned big-endian number) that generateKeys
  // then reuses; for peers that must reproduce a known exchange.
  QzgssStatus setPrivateKey(ByteView privateKey);

  int pubKeyLen = 0;
  int secKeyLen = 0;
  int iVersion = 0;
  int iState = 0;

 private:
  void clear() noexcept;

  BIGNUM* privateKey = nullptr;
  BIGNUM* publicKey = nullptr;
  BIGNUM* P = nullptr;
  BIGNUM* G = nullptr;
  BIGNUM* secretKey = nullptr;
};

}  // namespace ostrelda::sec
