// AES, SHA/HMAC and Diffie-Hellman contexts and the key set-up, checked
// against known answers made independently (fixtures/make_crypto_fixtures.py).
#include <gtest/gtest.h>

#include "security/OsdaCrypto.h"
#include "security/OsdaUtil.h"
#include "tests/security/CryptoFixture.h"
#include "tests/security/TestLogger.h"

namespace ostrelda::sec {
namespace {

using testing::asBytes;
using testing::cryptoKat;
using testing::hexField;
using testing::makeQop;

// A keyed AES context for a mode and key size.
std::shared_ptr<algCipherFn> keyedCipher(uint32_t uMode, uint32_t uKeySize, const Bytes& key) {
  // Only the legacy part of the fixture record is kept. newCipher stores the new context in
  // q.cipherCtx, and that shared pointer is what the helper returns, so the context outlives the
  // local record.
  algQOP q = makeQop(uMode, uKeySize, kDigestSHA256).legacyQOP;
  // Returns null on a failure at creation or at keying, so callers can check both with one
  // ASSERT_TRUE on the pointer.
  if (newCipher(&q).Major != kCryptoOk) return nullptr;
  if (q.cipherCtx->aesInitializeCipher(nullptr, q, key).Major != kCryptoOk) return nullptr;
  return q.cipherCtx;
}

// Checks the major code, the minor code and the error object of a refusal together. The minor code
// prints in hex on mismatch, in the same form the constants are compared in.
void expectFail(const QzgssStatus& st, uint32_t uMinor) {
  EXPECT_EQ(st.Major, kCryptoFail);
  EXPECT_EQ(st.Minor, uMinor) << std::hex << st.Minor;
  EXPECT_TRUE(st.Err) << "a failure carries an error";
}

TEST(CryptoAes, MatchesKnownAnswersForEveryModeAndKeySize) {
  // parse with exceptions off yields a discarded value on bad input. A missing file opens no
  // stream and gives empty text, which also parses as discarded.
  ASSERT_FALSE(cryptoKat().is_discarded()) << "fixture missing or unreadable";
  int nCases = 0;
  for (const auto& c : cryptoKat().at("aes")) {
    uint32_t uMode = c.at("mode");
    uint32_t uKeySize = c.at("keySize");
    // The plain field is hex, so half its length is the byte count; for example "00112233" is 4
    // bytes.
    SCOPED_TRACE(::testing::Message() << "mode " << uMode << " keySize " << uKeySize << " plain "
                                    << c.at("plain").get<std::string>().size() / 2);
    auto cipher = keyedCipher(uMode, uKeySize, hexField(c, "key"));
    ASSERT_TRUE(cipher);
    Bytes plain = hexField(c, "plain"), iv = hexField(c, "iv"), expected = hexField(c, "cipher"),
          tag = hexField(c, "tag");
    Bytes enc, gotTag;
    ASSERT_EQ(cipher->aesEncrypt(nullptr, plain, iv, &enc, &gotTag).Major, kCryptoOk);
    EXPECT_EQ(enc, expected);
    EXPECT_EQ(gotTag, tag);
    uint64_t uLen = 0;
    // The predicted length must equal the fixture ciphertext without the tag, since expected holds
    // only the cipher part.
    ASSERT_EQ(cipher->aesReturnLength(nullptr, plain.size(), &uLen).Major, kCryptoOk);
    EXPECT_EQ(uLen, expected.size());

    // aesDecrypt takes the ciphertext with its tag appended, so the fixture's two fields are
    // joined before decrypting.
    Bytes joined = expected;
    joined.insert(joined.end(), tag.begin(), tag.end());
    Bytes dec;
    ASSERT_EQ(cipher->aesDecrypt(nullptr, joined, iv, &dec).Major, kCryptoOk);
    EXPECT_EQ(dec, plain);
    ++nCases;
  }
  // Counting the cases catches fixture entries that were skipped silently: the fixture must yield
  // exactly 72.
  EXPECT_EQ(nCases, 72);
}

TEST(CryptoAes, KeyingChecksInOrder) {
  // One 32-byte key of value 7, which each case cuts to the length under test.
  Bytes key32(32, 7);
  struct Case {
    const char* pcName;
    uint32_t uVersion, uCipher, uKeySize;
    size_t nKey;
    uint32_t uMinor;
  } kCases[] = {
      {"wrong stamp", 1, 2, 128, 32, kMinorAesBadCtx},
      {"not AES", kAesCtxVersion, 3, 128, 32, kMinorAesBadQop},
      {"key size 100", kAesCtxVersion, 2, 100, 32, kMinorAesBadKeyLen},
      {"key too short", kAesCtxVersion, 2, 256, 31, kMinorAesShortKey},
  };
  // Each case breaks exactly one check and keeps the others valid, so the minor code shows which
  // check refused the keying.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcName);
    // A fresh context per case. Its version is overwritten before keying so the stamp check can
    // see a wrong value.
    algAESCtx ctx;
    ctx.version = c.uVersion;
    algQOP q = makeQop(kModeCBC, c.uKeySize, kDigestSHA1).legacyQOP;
    q.cipher = c.uCipher;
    // first(nKey) takes a prefix view, so 31 gives a key one byte short of the 32 bytes that key
    // size 256 needs.
    expectFail(ctx.aesInitializeCipher(nullptr, q, ByteView(key32).first(c.nKey)), c.uMinor);
  }
  // Extra key bytes are ignored.
  auto a = keyedCipher(kModeECB, 128, Bytes(16, 1));
  // The first 16 bytes equal a's key, and 16 bytes of 9 follow. At key size 128 only the first 16
  // bytes should count.
  Bytes longKey(16, 1);
  longKey.resize(32, 9);
  auto b = keyedCipher(kModeECB, 128, longKey);
  Bytes x, y, t;
  // ECB takes an empty IV. Under equal effective keys, the same plaintext must encrypt to the same
  // bytes.
  a->aesEncrypt(nullptr, asBytes("same"), {}, &x, &t);
  b->aesEncrypt(nullptr, asBytes("same"), {}, &y, &t);
  EXPECT_EQ(x, y);
}

TEST(CryptoAes, RefusesBadModesIvsAndInputs) {
  // The 12- and 16-byte IVs test the per-mode IV length rules. data is exactly one block of 0x41.
  Bytes key(16, 3), iv16(16, 5), iv12(12, 5), data(16, 0x41);
  struct Case {
    const char* pcName;
    uint32_t uMode;
    bool bEncrypt;
    Bytes input, iv;
    uint32_t uMinor;
    const char* pcDebug;
  } kCases[] = {
      {"empty source", kModeCBC, true, {}, iv16, kMinorAesBadParam, "aesEncrypt: Input is missing"},
      {"empty encrypted", kModeCBC, false, {}, iv16, kMinorAesBadParam, "aesDecrypt: Encrypted input is missing"},
      {"CBC without IV", kModeCBC, true, data, {}, kMinorAesBadParam, "aesEncrypt: IV is missing"},
      {"GCM without IV", kModeGCM, false, data, {}, kMinorAesBadParam, "aesEncrypt: IV is missing"},
      {"CFB legacy", kModeCFBLegacy, true, data, iv16, kMinorAesBadMode, "CFB legacy mode is no longer supported"},
      {"CFB legacy dec", kModeCFBLegacy, false, data, iv16, kMinorAesBadMode, "CFB legacy mode is no longer supported"},
      {"mode 6", kModeUnsupported, true, data, iv16, kMinorAesBadMode, "Not currently supported"},
      {"mode 10", 10, true, data, iv16, kMinorAesBadMode, "aesEncrypt: QOP mode value (10) is out of bounds"},
      {"mode 0", 0, false, data, iv16, kMinorAesBadMode, "aesDecrypt: QOP mode value (0) is out of bounds"},
      {"CBC 12-byte IV", kModeCBC, true, data, iv12, kMinorAesBadParam, nullptr},
      {"CTR 12-byte IV", kModeCTR, false, data, iv12, kMinorAesBadParam, nullptr},
      {"GCM96 16-byte IV", kModeGCM96, true, data, iv16, kMinorAesBadParam,
       "aesEncrypt: Length of iv (16) doesn't conform to 96 byte requirement"},
      {"CBC 17 bytes", kModeCBC, false, Bytes(17, 1), iv16, kMinorAesBadInputLen, nullptr},
      {"ECB 15 bytes", kModeECB, false, Bytes(15, 1), {}, kMinorAesBadInputLen,
       "aesEncrypt: ECB encrypted length must be multiple of the blocksize"},
      {"GCM shorter than tag", kModeGCM, false, Bytes(15, 1), iv16, kMinorShaVerify,
       "aesDecrypt: Could not decrypt encrypted bytes"},
      {"GCM wrong tag", kModeAEADGCM, false, Bytes(40, 1), iv16, kMinorShaVerify,
       "aesDecrypt: Could not decrypt encrypted bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcName);
    algAESCtx ctx;
    // Keying is asserted to succeed even for the refused modes 0, 6, 10 and CFB legacy. So each
    // refusal here comes from the encrypt or decrypt call, not from keying.
    algQOP q = makeQop(c.uMode, 128, kDigestSHA1).legacyQOP;
    ASSERT_EQ(ctx.aesInitializeCipher(nullptr, q, key).Major, kCryptoOk);
    testing::CaptureLogger log;
    Bytes out, tag;
    // bEncrypt picks the direction. The tag is an output of encryption only.
    QzgssStatus st = c.bEncrypt ? ctx.aesEncrypt(&log, c.input, c.iv, &out, &tag) : ctx.aesDecrypt(&log, c.input, c.iv, &out);
    expectFail(st, c.uMinor);
    // No partial output is left behind on any refusal in this table.
    EXPECT_TRUE(out.empty());
    // Cases with a null message check only the status, because their log text is not fixed here.
    if (c.pcDebug) {
      EXPECT_TRUE(log.contains(c.pcDebug)) << log.all();
    }
  }
}

TEST(CryptoAes, LengthsPaddingAndEcbWithoutIv) {
  Bytes key(16, 3), iv(16, 5);
  // 16 bytes grow to 32 in the padded modes and stay 16 in CTR and GCM.
  for (uint32_t uMode : {kModeCBC, kModeECB, kModeOFB, kModeCTR, kModeGCM, kModeAEADGCM, kModeGCM96}) {
    auto c = keyedCipher(uMode, 128, key);
    uint64_t uLen = 0;
    ASSERT_EQ(c->aesReturnLength(nullptr, 16, &uLen).Major, kCryptoOk);
    EXPECT_EQ(uLen, uMode == kModeCBC || uMode == kModeECB || uMode == kModeOFB ? 32u : 16u) << uMode;
  }
  // Keying is not checked for these modes. The refusal must come from aesReturnLength, and each
  // mode logs its own text.
  for (uint32_t uMode : {kModeCFBLegacy, kModeUnsupported}) {
    algAESCtx ctx;
    ctx.aesInitializeCipher(nullptr, makeQop(uMode, 128, 4).legacyQOP, key);
    testing::CaptureLogger log;
    // Preset to 99 so the test can tell that a failure writes 0 rather than leaving the old value.
    uint64_t uLen = 99;
    expectFail(ctx.aesReturnLength(&log, 16, &uLen), kMinorAesBadMode);
    EXPECT_EQ(uLen, 0u);
    EXPECT_TRUE(log.contains(uMode == kModeCFBLegacy ? "Block mode not supported" : "Not currently supported"));
  }

  // ECB works without an IV.
  auto ecb = keyedCipher(kModeECB, 128, key);
  Bytes enc, tag, dec;
  ASSERT_EQ(ecb->aesEncrypt(nullptr, asBytes("no iv needed"), {}, &enc, &tag).Major, kCryptoOk);
  ASSERT_EQ(ecb->aesDecrypt(nullptr, enc, {}, &dec).Major, kCryptoOk);
  EXPECT_EQ(dec, asBytes("no iv needed"));

  // One ECB block decrypted alone: its last byte is the pad length.
  auto lastByteBlock = [&](uint8_t byLast) {
    // A full block of 0x61 whose last byte varies. Encryption adds a whole pad block, which is
    // then cut off, so the decryptor reads byLast as the pad length.
    Bytes block(16, 0x61);
    block[15] = byLast;
    Bytes e, t;
    ecb->aesEncrypt(nullptr, block, {}, &e, &t);
    e.resize(16);  // drop the full pad block
    return e;
  };
  Bytes out;
  ASSERT_EQ(ecb->aesDecrypt(nullptr, lastByteBlock(0), {}, &out).Major, kCryptoOk);
  EXPECT_EQ(out.size(), 16u) << "a zero pad byte leaves the data unshortened";
  ASSERT_EQ(ecb->aesDecrypt(nullptr, lastByteBlock(16), {}, &out).Major, kCryptoOk);
  EXPECT_TRUE(out.empty()) << "the other pad bytes are not compared";
  // Pad lengths above the 16-byte block are refused. out is preset to three 1s so the check can
  // tell an untouched buffer from a cleared one.
  for (uint8_t by : {uint8_t{17}, uint8_t{0x80}, uint8_t{0xFF}}) {
    out.assign(3, 1);
    expectFail(ecb->aesDecrypt(nullptr, lastByteBlock(by), {}, &out), kMinorAesBadPad);
    EXPECT_EQ(out, Bytes(3, 1)) << "nothing is returned on failure";
  }
}

TEST(CryptoAes, GcmTagIsKeptOnlyOnSuccessAndZeroCopyFormsAgree) {
  // A 256-bit key is 32 bytes.
  auto c = keyedCipher(kModeGCM, 256, Bytes(32, 9));
  // The downcast exposes auth_tag, which holds the tag of the last successful encryption.
  auto* aes = static_cast<algAESCtx*>(c.get());
  Bytes iv(16, 2), enc, tag;
  ASSERT_EQ(c->aesEncrypt(nullptr, asBytes("sealed"), iv, &enc, &tag).Major, kCryptoOk);
  EXPECT_EQ(aes->auth_tag, tag);
  Bytes out, tag2;
  // An empty input is refused and must not overwrite the tag stored by the earlier call.
  EXPECT_EQ(c->aesEncrypt(nullptr, {}, iv, &out, &tag2).Major, kCryptoFail);
  EXPECT_EQ(aes->auth_tag, tag);

  // Gathered encryption equals encryption of the concatenation; nonces of other lengths work.
  for (size_t nNonce : {size_t{1}, size_t{12}, size_t{16}, size_t{64}}) {
    Bytes nonce(nNonce, 4);
    Bytes whole, wholeTag;
    ASSERT_EQ(c->aesEncrypt(nullptr, asBytes("part one|part two"), nonce, &whole, &wholeTag).Major, kCryptoOk);
    // aesEncryptTo writes into caller memory, so the buffer is sized from the whole-string result,
    // and the tag array holds 16 bytes.
    Bytes parts(whole.size());
    uint8_t partTag[16];
    Bytes a = asBytes("part one|"), b = asBytes("part two");
    // The two spans are encrypted as one stream: "part one|" followed by "part two" spells the
    // whole string, so the output and tag must match.
    ASSERT_EQ(c->aesEncryptTo(nullptr, {a, b}, nonce, parts.data(), partTag).Major, kCryptoOk);
    EXPECT_EQ(parts, whole);
    EXPECT_EQ(Bytes(partTag, partTag + 16), wholeTag);
    size_t n = 0;
    Bytes dec(whole.size());
    // Unlike aesDecrypt, aesDecryptTo takes the ciphertext and tag separately. It writes into
    // caller memory and reports the plaintext length through n.
    ASSERT_EQ(c->aesDecryptTo(nullptr, whole, wholeTag, nonce, dec.data(), &n).Major, kCryptoOk);
    EXPECT_EQ(Bytes(dec.begin(), dec.begin() + n), asBytes("part one|part two"));
  }
}

TEST(CryptoDigest, MatchesKnownHmacsAndDigests) {
  int nCases = 0;
  for (const auto& c : cryptoKat().at("digests")) {
    uint32_t uDigest = c.at("digest");
    SCOPED_TRACE(::testing::Message() << "digest " << uDigest << " keySize " << c.at("keySize"));
    // The fixture's key size sets the HMAC key length. For example, 256 gives a 32-byte key
    // reported through uKeyLen.
    algQOP q = makeQop(kModeCBC, c.at("keySize"), uDigest).legacyQOP;
    ASSERT_EQ(newDigest(&q).Major, kCryptoOk);
    uint32_t uKeyLen = 0;
    ASSERT_EQ(q.digestCtx->setKeyInDigestCtx(nullptr, q, hexField(c, "key"), &uKeyLen).Major, kCryptoOk);
    EXPECT_EQ(uKeyLen, q.keySize / 8);
    Bytes data = hexField(c, "data"), mac = hexField(c, "hmac"), hash = hexField(c, "hash"), out;
    ASSERT_EQ(q.digestCtx->generateHMAC(nullptr, data, &out).Major, kCryptoOk);
    EXPECT_EQ(out, mac);
    ASSERT_EQ(q.digestCtx->generateDigest(nullptr, data, &out).Major, kCryptoOk);
    EXPECT_EQ(out, hash);
    uint32_t uLen = 0;
    // Its status is ignored. The reported length must equal the fixture hash size.
    q.digestCtx->getDigestLength(nullptr, &uLen);
    EXPECT_EQ(uLen, hash.size());

    EXPECT_EQ(q.digestCtx->verifyHMAC(nullptr, data, mac).Major, kCryptoOk);
    EXPECT_EQ(q.digestCtx->verifyDigest(nullptr, data, hash).Major, kCryptoOk);
    // Verification must fail on one flipped bit, on a MAC one byte short and on a 10-byte hash
    // prefix. So it compares the full length, not just a matching prefix.
    Bytes flipped = mac;
    flipped[5] ^= 1;
    expectFail(q.digestCtx->verifyHMAC(nullptr, data, flipped), kMinorShaVerify);
    expectFail(q.digestCtx->verifyHMAC(nullptr, data, ByteView(mac).first(mac.size() - 1)), kMinorShaVerify);
    expectFail(q.digestCtx->verifyDigest(nullptr, data, ByteView(hash).first(10)), kMinorShaVerify);
    flipped = hash;
    flipped.back() ^= 0x80;
    expectFail(q.digestCtx->verifyDigest(nullptr, data, flipped), kMinorShaVerify);
    ++nCases;
  }
  // The fixture must hold exactly 9 digest cases.
  EXPECT_EQ(nCases, 9);
}

TEST(CryptoDigest, ContextChecks) {
  algQOP q7 = makeQop(kModeCBC, 256, kDigestSHA512).legacyQOP;
  ASSERT_EQ(newDigest(&q7).Major, kCryptoOk);
  // The raw pointer stays valid because q7.digestCtx keeps owning the context for the whole test.
  auto* sha = static_cast<algSHACtx*>(q7.digestCtx.get());
  EXPECT_EQ(sha->version, kShaCtxVersionSHA2);
  algQOP q1 = makeQop(kModeCBC, 128, kDigestSHA1).legacyQOP;
  newDigest(&q1);
  EXPECT_EQ(static_cast<algSHACtx*>(q1.digestCtx.get())->version, kShaCtxVersionSHA1);

  // Copies of q7 with one field changed: digest 5 and cipher 1 are refused, and no context is left
  // in the record after a refusal.
  algQOP q5 = q7;
  q5.digest = 5;
  expectFail(newDigest(&q5), kMinorAesBadQop);
  EXPECT_FALSE(q5.digestCtx);
  algQOP qc = q7;
  qc.cipher = 1;
  expectFail(newCipher(&qc), kMinorAesBadQop);
  EXPECT_FALSE(qc.cipherCtx);
  expectFail(newCipher(nullptr), kMinorAesBadParam);

  uint32_t uKeyLen = 99;
  Bytes data = asBytes("data"), out;
  // Before any key is set, both HMAC calls fail with the no-key code.
  expectFail(sha->generateHMAC(nullptr, data, &out), kMinorHmacNoKey);
  expectFail(sha->verifyHMAC(nullptr, data, Bytes(64, 0)), kMinorHmacNoKey);
  // With key size 256: 8 bytes is too small, 16 is short, and 32 is accepted. A failed call sets
  // the reported length to 0, down from the preset 99.
  expectFail(sha->setKeyInDigestCtx(nullptr, q7, Bytes(8, 1), &uKeyLen), kMinorDigestKeyTooSmall);
  EXPECT_EQ(uKeyLen, 0u);
  expectFail(sha->setKeyInDigestCtx(nullptr, q7, Bytes(16, 1), &uKeyLen), kMinorDigestShortKey);
  algQOP qBad = q7;
  // Key size 100 is refused as a bad key length even with a 32-byte key.
  qBad.keySize = 100;
  expectFail(sha->setKeyInDigestCtx(nullptr, qBad, Bytes(32, 1), &uKeyLen), kMinorDigestBadKeyLen);
  ASSERT_EQ(sha->setKeyInDigestCtx(nullptr, q7, Bytes(32, 1), &uKeyLen).Major, kCryptoOk);
  // Once keyed, empty data and an empty MAC are still parameter errors.
  expectFail(sha->generateHMAC(nullptr, {}, &out), kMinorShaBadParam);
  expectFail(sha->verifyHMAC(nullptr, data, {}), kMinorShaBadParam);
  expectFail(sha->generateDigest(nullptr, {}, &out), kMinorShaBadParam);

  // A wrong stamp makes the context check inside generateDigest fail. The logged text names that
  // check before its reason.
  sha->version = 0x12345678;
  testing::CaptureLogger log;
  QzgssStatus st = sha->generateDigest(&log, data, &out);
  expectFail(st, kMinorShaBadCtx);
  EXPECT_TRUE(log.contains("generateDigest: validateAlgSHACtx failed: ")) << log.all();
}

// ---------------------------------------------------------------- Diffie-Hellman

struct DhFixture : ::testing::Test {
  // Each test reads P and G from the parsed fixture, which is shared and parsed only once.
  const nlohmann::json& dh = cryptoKat().at("dh");
  Bytes P = hexField(dh, "p");
  Bytes G = hexField(dh, "g");
};

TEST_F(DhFixture, ComputesKnownPublicKeysAndSecrets) {
  for (const char* pcCase : {"full", "short"}) {
    SCOPED_TRACE(pcCase);
    const auto& c = dh.at(pcCase);
    algDHCtx ctx;
    // The steps run in the order the context needs: store P and G, set the fixed private key,
    // derive the public key, then derive the secret from the server's public value.
    ASSERT_EQ(ctx.storeKeys(nullptr, P, G).Major, kCryptoOk);
    ASSERT_EQ(ctx.setPrivateKey(hexField(c, "clientPrivate")).Major, kCryptoOk);
    ASSERT_EQ(ctx.generateKeys(nullptr).Major, kCryptoOk);
    ASSERT_EQ(ctx.generateSecret(nullptr, hexField(c, "serverPublic")).Major, kCryptoOk);
    Bytes pub, secret;
    ASSERT_EQ(ctx.getPublicKey(nullptr, &pub).Major, kCryptoOk);
    ASSERT_EQ(ctx.getSecretKey(nullptr, &secret).Major, kCryptoOk);
    EXPECT_EQ(pub, hexField(c, "clientPublic"));
    EXPECT_EQ(secret, hexField(c, "secret"));
    // The secret buffer has the prime's byte length, 256 here, even in the case where its value is
    // shorter.
    EXPECT_EQ(secret.size(), 256u);
  }
  // The short secret is left-aligned: its significant bytes first, a zero byte last.
  const auto& s = dh.at("short");
  // A minimal length of 255 leaves one byte free, and the trailing zero pads the secret out to
  // 256.
  EXPECT_EQ(s.at("secretMinimalLength"), 255);
  EXPECT_EQ(hexField(s, "secret").back(), 0);
}

TEST_F(DhFixture, PWithLeadingZeroWidensBothBuffers) {
  const auto& c = dh.at("full");
  Bytes P0 = P;
  // With a leading zero, P becomes 257 bytes. The expected public key gets its extra zero in
  // front, and the secret gets its extra zero at the end.
  P0.insert(P0.begin(), 0);
  algDHCtx ctx;
  ctx.storeKeys(nullptr, P0, G);
  ctx.setPrivateKey(hexField(c, "clientPrivate"));
  ctx.generateKeys(nullptr);
  ASSERT_EQ(ctx.generateSecret(nullptr, hexField(c, "serverPublic")).Major, kCryptoOk);
  Bytes pub, secret;
  ctx.getPublicKey(nullptr, &pub);
  ctx.getSecretKey(nullptr, &secret);
  Bytes expectedPub = hexField(c, "clientPublic");
  expectedPub.insert(expectedPub.begin(), 0);
  Bytes expectedSecret = hexField(c, "secret");
  expectedSecret.push_back(0);
  EXPECT_EQ(pub, expectedPub);
  EXPECT_EQ(secret, expectedSecret);
}

TEST_F(DhFixture, RandomKeysAgreeBetweenTwoSides) {
  algDHCtx a, b;
  a.storeKeys(nullptr, P, G);
  b.storeKeys(nullptr, P, G);
  // With no private key set, generateKeys produces one itself. The two public keys must differ,
  // and both sides must still derive the same secret.
  ASSERT_EQ(a.generateKeys(nullptr).Major, kCryptoOk);
  ASSERT_EQ(b.generateKeys(nullptr).Major, kCryptoOk);
  Bytes pa, pb, sa, sb;
  a.getPublicKey(nullptr, &pa);
  b.getPublicKey(nullptr, &pb);
  EXPECT_NE(pa, pb);
  ASSERT_EQ(a.generateSecret(nullptr, pb).Major, kCryptoOk);
  ASSERT_EQ(b.generateSecret(nullptr, pa).Major, kCryptoOk);
  a.getSecretKey(nullptr, &sa);
  b.getSecretKey(nullptr, &sb);
  EXPECT_EQ(sa, sb);
}

TEST_F(DhFixture, RefusesMissingValuesAndPeerValuesOutOfRange) {
  algDHCtx ctx;
  Bytes out;
  expectFail(ctx.storeKeys(nullptr, {}, G), kMinorDhBadParam);
  // A peer's prime is bounded: the exponentiation time grows with its cube.
  Bytes hugeP(kMaxDhPrimeBytes + 1, 0xFF);
  expectFail(ctx.storeKeys(nullptr, hugeP, G), kMinorDhBadParam);
  // A prime of exactly kMaxDhPrimeBytes is accepted, while one byte more is refused.
  EXPECT_EQ(ctx.storeKeys(nullptr, Bytes(kMaxDhPrimeBytes, 0xFF), G).Major, kCryptoOk);
  // Reset to an empty context to test calls made before any P is stored.
  ctx = algDHCtx();
  testing::CaptureLogger log;
  // Both generate calls report the missing P first. The getters report a missing public key and a
  // missing secret instead.
  expectFail(ctx.generateKeys(&log), kMinorDhNoP);
  EXPECT_TRUE(log.contains("generateKeys: P value is missing from DH context."));
  expectFail(ctx.generateSecret(nullptr, G), kMinorDhNoP);
  expectFail(ctx.getPublicKey(nullptr, &out), kMinorDhNoPublic);
  expectFail(ctx.getSecretKey(nullptr, &out), kMinorDhNoSecret);

  ctx.storeKeys(nullptr, P, G);
  ASSERT_EQ(ctx.generateKeys(nullptr).Major, kCryptoOk);
  // An empty peer value fails with minor 0 and no error object, unlike the range refusals below.
  QzgssStatus stEmpty = ctx.generateSecret(nullptr, {});
  EXPECT_EQ(stEmpty.Major, kCryptoFail);
  EXPECT_EQ(stEmpty.Minor, 0u);
  EXPECT_FALSE(stEmpty.Err);

  Bytes pMinus1 = P;
  pMinus1.back() -= 1;  // P ends in 0xFF
  Bytes bigger(257, 0xFF);
  // Refused peer values: 0, 1, a 300-byte zero, P−1, P itself, and a 257-byte value wider than P.
  // The value 2 is then accepted.
  for (const Bytes& bad : {Bytes{0}, Bytes{1}, Bytes(300, 0), pMinus1, P, bigger}) {
    expectFail(ctx.generateSecret(nullptr, bad), kMinorDhBadParam);
    EXPECT_EQ(ctx.getSecretKey(nullptr, &out).Minor, kMinorDhNoSecret) << "no secret after a refused value";
  }
  EXPECT_EQ(ctx.generateSecret(nullptr, Bytes{2}).Major, kCryptoOk);
}

// ---------------------------------------------------------------- key set-up

void expectRecordKeyedLike(const algQOPEx& rec, const nlohmann::json& want) {
  const auto& chk = cryptoKat().at("check");
  Bytes plain = hexField(chk, "plain");
  // GCM96 records use the fixture's nonce, and all other modes use its IV.
  Bytes iv = rec.legacyQOP.mode == kModeGCM96 ? hexField(chk, "nonce") : hexField(chk, "iv");
  ASSERT_TRUE(rec.legacyQOP.cipherCtx && rec.legacyQOP.digestCtx);
  Bytes enc, tag, mac;
  ASSERT_EQ(rec.legacyQOP.cipherCtx->aesEncrypt(nullptr, plain, iv, &enc, &tag).Major, kCryptoOk);
  // Tag appended to the ciphertext, matching the layout of the fixture's checkCipher.
  enc.insert(enc.end(), tag.begin(), tag.end());
  EXPECT_EQ(enc, hexField(want, "checkCipher"));
  ASSERT_EQ(rec.legacyQOP.digestCtx->generateHMAC(nullptr, plain, &mac).Major, kCryptoOk);
  EXPECT_EQ(mac, hexField(want, "checkHmac"));
}

// Checks each record's cipher and HMAC keys through known outputs, since the derived keys
// themselves are not read.
TEST(KeySetup, SlicesTheSecretInListOrder) {
  for (const char* pcCase : {"full", "short"}) {
    SCOPED_TRACE(pcCase);
    const auto& want = cryptoKat().at(std::string(pcCase) == "full" ? "setupFull" : "setupShort");
    confInteg ci;
    QzgssStatus st;
    // exchangeKeys runs the DH step and then osdaIntSetAlgCtx on the fixture's records, returning
    // the set-up status through st.
    Bytes pub = testing::exchangeKeys(&ci, pcCase, testing::qopsFrom(want), kOsdaClientCapabilities, &st);
    EXPECT_EQ(pub, hexField(cryptoKat().at("dh").at(pcCase), "clientPublic"));
    ASSERT_EQ(st.Major, 0u) << st.Err.text();
    ASSERT_EQ(ci.algQopEx.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      // The records are compared index by index. Each one's hash key and keyed outputs must match
      // the fixture entry at the same position in the list.
      EXPECT_EQ(ci.algQopEx[i].hashKey, hexField(want[i], "hashKey"));
      expectRecordKeyedLike(ci.algQopEx[i], want[i]);
    }
  }
}

TEST(KeySetup, HashKeysOnlyWithUniqueIvCapability) {
  confInteg ci;
  QzgssStatus st;
  // 0x14 lacks the 0x1 bit that 0x15 has. Without it no record gets a hash key, yet record 1 still
  // keys its cipher and HMAC as in the full set-up.
  testing::exchangeKeys(&ci, "full", testing::qopsFrom(cryptoKat().at("setupFull")), 0x14, &st);
  ASSERT_EQ(st.Major, 0u);
  for (const algQOPEx& rec : ci.algQopEx) EXPECT_TRUE(rec.hashKey.empty());
  expectRecordKeyedLike(ci.algQopEx[1], cryptoKat().at("setupFull")[1]);
}

TEST(KeySetup, Failures) {
  auto eight = testing::qopsFrom(cryptoKat().at("setupShort"));
  struct Case {
    const char* pcName;
    std::vector<algQOPEx> qops;
    uint32_t uCaps;
    uint32_t uMinor;
  } kCases[] = {
      {"no 0x4 capability", eight, 0x11, kSharedLegacyQop},
      {"empty list", {}, 0x15, kSharedQopCount},
      {"secret used up", [&] { auto q = eight; q.push_back(testing::makeQop(1, 128, 6)); return q; }(), 0x15,
       kSharedInternal},
      {"too few bytes left",
       [&] { auto q = std::vector<algQOPEx>(7, testing::makeQop(1, 256, 6)); q.push_back(testing::makeQop(1, 128, 6));
             q.push_back(testing::makeQop(1, 256, 6)); return q; }(),
       0x15, kMinorAesShortKey},
      {"cipher not AES", [] { auto q = testing::makeQop(1, 128, 6); q.legacyQOP.cipher = 1; return std::vector{q}; }(),
       0x15, kMinorAesBadQop},
      {"digest 5", std::vector{testing::makeQop(1, 128, 5)}, 0x15, kMinorAesBadQop},
  };
  // 0x11 lacks the 0x4 bit of 0x15. The other cases keep 0x15 and vary the records: one record too
  // many, key sizes that run out of secret bytes, a non-AES cipher, and digest 5.
  for (Case& c : kCases) {
    SCOPED_TRACE(c.pcName);
    confInteg ci;
    QzgssStatus st;
    testing::exchangeKeys(&ci, "full", c.qops, c.uCaps, &st);
    EXPECT_EQ(st.Major, kMajorFailure);
    EXPECT_EQ(st.Minor, c.uMinor) << std::hex << st.Minor;
    EXPECT_TRUE(st.Err);
    // On the capability refusal, no record is keyed, so the first record's cipher context stays
    // null.
    if (c.uMinor == kSharedLegacyQop) {
      EXPECT_FALSE(ci.algQopEx[0].legacyQOP.cipherCtx) << "no record touched";
    }
  }
  std::vector<algQOPEx> qops = eight;
  // A null DH context is refused with kSharedAlgCtx. A DH context that never derived a secret gets
  // the DH no-secret code.
  QzgssStatus st = osdaIntSetAlgCtx(nullptr, nullptr, &qops, 0x15);
  EXPECT_EQ(st.Minor, kSharedAlgCtx);
  algDHCtx noSecret;
  st = osdaIntSetAlgCtx(nullptr, &noSecret, &qops, 0x15);
  EXPECT_EQ(st.Major, kMajorFailure);
  EXPECT_EQ(st.Minor, kMinorDhNoSecret);
}

TEST(KeySetup, NeverLogsKeyMaterial) {
  testing::CaptureLogger log;
  confInteg ci;
  const auto& dh = cryptoKat().at("dh");
  const auto& c = dh.at("full");
  // The same steps as exchangeKeys, but with the capturing logger passed to both calls.
  ci.algDH.setPrivateKey(hexField(c, "clientPrivate"));
  Bytes pub;
  ASSERT_EQ(osdaComputeKeys(&log, &ci.algDH, hexField(dh, "p"), hexField(dh, "g"), hexField(c, "serverPublic"), &pub)
                .Major, 0u);
  ci.algQopEx = testing::qopsFrom(cryptoKat().at("setupFull"));
  ASSERT_EQ(osdaIntSetAlgCtx(&log, &ci.algDH, &ci.algQopEx, 0x15).Major, 0u);
  EXPECT_TRUE(log.contains("> enter osdaIntSetAlgCtx"));
  EXPECT_TRUE(log.contains("osdaIntSetAlgCtx qop {version:1 cipher:2 digest:6 keySize:128 mode:1 padding:4"));
  Bytes secret = hexField(c, "secret"), priv = hexField(c, "clientPrivate");
  std::string all = log.all();
  // The first 8 bytes of the secret, the private key and the first hash key must not appear in
  // either form: as spaced hex from qzgssHexDump, or as contiguous lowercase hex.
  for (const Bytes& s : {secret, priv, ci.algQopEx[0].hashKey}) {
    std::string dump = qzgssHexDump(ByteView(s).first(8));
    std::string hexPart = dump.substr(10, 3 * 8);  // "xx xx ... " after the offset
    EXPECT_EQ(all.find(hexPart), std::string::npos);
    std::string plain;
    for (uint8_t b : ByteView(s).first(8)) plain += fmt::format("{:02x}", b);
    EXPECT_EQ(all.find(plain), std::string::npos);
  }
}

}  // namespace
}  // namespace ostrelda::sec
