// Protected-message throughput: osdaWrap / osdaUnwrap of 64 KiB and 1 MiB
// messages with confidentiality in every cipher mode (private-tag format,
// 256-bit keys, HMAC-SHA-256), beside OpenSSL's raw cipher-plus-MAC work on
// the same bytes with contexts keyed once and buffers allocated once. Compare
// bytes_per_second of BM_Wrap/BM_Unwrap with BM_RawSeal/BM_RawOpen of the
// same arguments.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>

#include "security/OsdaUtil.h"
#include "security/OsdaWrap.h"

namespace ostrelda::sec {
namespace {

// The position in this array is the QOP number: suite() pushes one record per mode in this order,
// so BM_Wrap and BM_Unwrap pass the index as QOP and kModeNames must keep the same order;
// sizesAndModes assumes seven entries.
constexpr uint32_t kModes[] = {kModeCBC, kModeECB, kModeOFB, kModeCTR, kModeGCM, kModeAEADGCM, kModeGCM96};
constexpr const char* kModeNames[] = {"CBC", "ECB", "OFB", "CTR", "GCM", "AEADGCM", "GCM96"};
constexpr uint32_t kCaps = kOsdaClientCapabilities;

// Reads two hex digits per byte and stops when fewer than two characters remain, so "FFC9" gives
// {0xFF, 0xC9} and an odd trailing digit is dropped.
Bytes fromHex(const char* pc) {
  Bytes out;
  for (; pc[0] && pc[1]; pc += 2) {
    unsigned v = 0;
    std::sscanf(pc, "%2x", &v);
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// 2048-bit MODP group (RFC 3526, group 14).
const char* const kP =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

// One keyed protection state with a record per mode (QOP number = index).
confInteg& suite() {
  // Built once on first use by a function-local static and never deleted, so every benchmark
  // shares one keyed state and its sequence counters.
  static confInteg* s_p = [] {
    auto* ci = new confInteg();
    Bytes P = fromHex(kP), G{2}, peerPub, pub;
    // Both ends of the Diffie-Hellman exchange run in process: this context makes the peer key
    // pair, and osdaComputeKeys derives ci's keys from its public value.
    algDHCtx server;
    server.storeKeys(nullptr, P, G);
    server.generateKeys(nullptr);
    server.getPublicKey(nullptr, &peerPub);
    osdaComputeKeys(nullptr, &ci->algDH, P, G, peerPub, &pub);
    for (uint32_t uMode : kModes) {
      algQOPEx q;
      // The seven records differ only in the cipher mode; all use AES, SHA-256 and 256-bit keys.
      q.legacyQOP = algQOP{1, kCipherAES, kDigestSHA256, 256, uMode, 4, 0, 0, nullptr, nullptr};
      ci->algQopEx.push_back(q);
    }
    // A failed key set-up is only printed; the benchmarks still run and then report wrap or unwrap
    // failures through SkipWithError.
    QzgssStatus st = osdaIntSetAlgCtx(nullptr, &ci->algDH, &ci->algQopEx, kCaps);
    if (st.Major != 0) std::fprintf(stderr, "key set-up failed: %s\n", st.Err.text().c_str());
    ci->protReady = true;
    ci->mySeqNum = ci->peerSeqNum = 1;
    return ci;
  }();
  return *s_p;
}

void BM_Wrap(benchmark::State& state) {
  confInteg& ci = suite();
  // range(0) serves both as the QOP number passed to osdaWrap and as the index for the label.
  uint32_t uQop = static_cast<uint32_t>(state.range(0));
  Bytes msg(static_cast<size_t>(state.range(1)), 0x5A), out;
  int nConf = 0;
  for (auto _ : state) {
    QzgssStatus st = osdaWrap(nullptr, &ci, kCaps, 1, uQop, msg, &nConf, &out);
    if (st.Major != 0) state.SkipWithError("wrap failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
  state.SetLabel(kModeNames[uQop]);
}

void BM_Unwrap(benchmark::State& state) {
  confInteg& ci = suite();
  uint32_t uQop = static_cast<uint32_t>(state.range(0));
  Bytes msg(static_cast<size_t>(state.range(1)), 0x5A), token, out;
  int nConf = 0;
  uint32_t uQopState = 0;
  // Taken before the wrap below, so it is the sequence number the token was made with.
  uint64_t uSeq = ci.mySeqNum;
  // The token is wrapped once, outside the timed loop, and its status is not checked; a failure
  // shows up later as "unwrap failed".
  osdaWrap(nullptr, &ci, kCaps, 1, uQop, msg, &nConf, &token);
  for (auto _ : state) {
    // Resetting the expected peer sequence number every iteration lets the same token be unwrapped
    // again, whatever the previous unwrap left in the counter.
    ci.peerSeqNum = uSeq;
    QzgssStatus st = osdaUnwrap(nullptr, &ci, kCaps, token, &nConf, &uQopState, &out);
    if (st.Major != 0) state.SkipWithError("unwrap failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
  state.SetLabel(kModeNames[uQop]);
}

// OpenSSL alone: the cipher of the mode and HMAC-SHA-256, keyed once.
struct Raw {
  // Members are initialised in declaration order, so mac must be declared before hmac, which is
  // created from it.
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* hmac = EVP_MAC_CTX_new(mac);
  uint32_t uMode;
  bool bPad, bGcm, bMac;

  explicit Raw(uint32_t m) : uMode(m) {
    // Indexed by the mode constant's value, not by the QOP index, so a new mode needs its cipher
    // name at its constant's position in this table.
    const char* kNames[] = {"", "AES-256-CBC", "", "AES-256-ECB", "AES-256-OFB", "AES-256-GCM", "",
                            "AES-256-CTR", "AES-256-GCM", "AES-256-GCM"};
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, kNames[m], nullptr);
    Bytes key(32, 0x11);
    EVP_CipherInit_ex2(enc, c, key.data(), nullptr, 1, nullptr);
    EVP_CipherInit_ex2(dec, c, key.data(), nullptr, 0, nullptr);
    // Padding is off because the loop adds its own pad block; the input then has to be a multiple
    // of 16 for CBC and ECB, which the 64 KiB and 1 MiB sizes plus 16-byte header and pad block
    // are.
    EVP_CIPHER_CTX_set_padding(enc, 0);
    EVP_CIPHER_CTX_set_padding(dec, 0);
    EVP_CIPHER_free(c);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(hmac, key.data(), key.size(), params);
    // bPad marks the modes given an extra 16-byte block of value 16; bMac leaves out AEADGCM and
    // GCM96, which rely on the GCM tag alone, while GCM gets both tag and HMAC.
    bPad = m == kModeCBC || m == kModeECB || m == kModeOFB;
    bGcm = m == kModeGCM || m == kModeAEADGCM || m == kModeGCM96;
    bMac = m != kModeAEADGCM && m != kModeGCM96;
    if (bGcm) {
      // GCM96 uses a 12-byte IV and the other GCM modes 16 bytes; this is set once, before the
      // per-iteration init that supplies the IV.
      int nIv = m == kModeGCM96 ? 12 : 16;
      EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_SET_IVLEN, nIv, nullptr);
      EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_IVLEN, nIv, nullptr);
    }
  }
  ~Raw() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_MAC_CTX_free(hmac);
    EVP_MAC_free(mac);
  }
};

void BM_RawSeal(benchmark::State& state) {
  uint32_t uQop = static_cast<uint32_t>(state.range(0));
  Raw raw(kModes[uQop]);
  size_t n = static_cast<size_t>(state.range(1));
  Bytes msg(n, 0x5A), out(n + 64);
  std::array<uint8_t, 16> iv{}, hdr{}, pad, tag;
  std::array<uint8_t, 32> mac;
  for (auto _ : state) {
    int nOut = 0, nTotal = 0;
    // A null cipher and key keep the ones set in Raw and only reset the IV; ECB takes no IV.
    EVP_CipherInit_ex2(raw.enc, nullptr, nullptr, raw.uMode == kModeECB ? nullptr : iv.data(), 1, nullptr);
    EVP_EncryptUpdate(raw.enc, out.data(), &nOut, msg.data(), static_cast<int>(n));
    nTotal += nOut;
    // The 16-byte header is encrypted after the message, so the ciphertext is n + 16 bytes (n + 32
    // with padding), within the n + 64 allocated.
    EVP_EncryptUpdate(raw.enc, out.data() + nTotal, &nOut, hdr.data(), 16);
    nTotal += nOut;
    if (raw.bPad) {
      pad.fill(16);
      EVP_EncryptUpdate(raw.enc, out.data() + nTotal, &nOut, pad.data(), 16);
      nTotal += nOut;
    }
    EVP_EncryptFinal_ex(raw.enc, out.data() + nTotal, &nOut);
    if (raw.bGcm) EVP_CIPHER_CTX_ctrl(raw.enc, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    if (raw.bMac) {
      size_t nMac = 0;
      EVP_MAC_init(raw.hmac, nullptr, 0, nullptr);
      // The HMAC covers the ciphertext, so the MAC work grows with the encrypted length, not only
      // the payload.
      EVP_MAC_update(raw.hmac, out.data(), static_cast<size_t>(nTotal));
      EVP_MAC_final(raw.hmac, mac.data(), &nMac, mac.size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
  state.SetLabel(kModeNames[uQop]);
}

void BM_RawOpen(benchmark::State& state) {
  uint32_t uQop = static_cast<uint32_t>(state.range(0));
  Raw raw(kModes[uQop]);
  // The ciphertext length mirrors BM_RawSeal's: 65536 + 16 + 16 = 65568 bytes in CBC, while bytes
  // processed still counts only the 65536-byte payload.
  size_t n = static_cast<size_t>(state.range(1)) + 16 + (raw.bPad ? 16 : 0);
  Bytes in(n, 0x5A), out(n + 16);
  std::array<uint8_t, 16> iv{}, tag{};
  std::array<uint8_t, 32> mac;
  for (auto _ : state) {
    // The MAC is computed before decrypting, over the whole input, and its result is not compared.
    if (raw.bMac) {
      size_t nMac = 0;
      EVP_MAC_init(raw.hmac, nullptr, 0, nullptr);
      EVP_MAC_update(raw.hmac, in.data(), in.size());
      EVP_MAC_final(raw.hmac, mac.data(), &nMac, mac.size());
    }
    int nOut = 0;
    EVP_CipherInit_ex2(raw.dec, nullptr, nullptr, raw.uMode == kModeECB ? nullptr : iv.data(), 0, nullptr);
    EVP_DecryptUpdate(raw.dec, out.data(), &nOut, in.data(), static_cast<int>(n));
    if (raw.bGcm) EVP_CIPHER_CTX_ctrl(raw.dec, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
    int nFinal = 0;
    EVP_DecryptFinal_ex(raw.dec, out.data() + nOut, &nFinal);  // GCM: the tag fails; the work is done
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
  state.SetLabel(kModeNames[uQop]);
}

// Registers 14 argument pairs: QOP indexes 0 to 6, each at 65536 and 1048576 bytes.
void sizesAndModes(benchmark::internal::Benchmark* b) {
  for (int64_t nSize : {int64_t{64} << 10, int64_t{1} << 20}) {
    for (int64_t i = 0; i < 7; ++i) b->Args({i, nSize});
  }
}

// Registration order places each library benchmark just before its raw OpenSSL counterpart in the
// output.
BENCHMARK(BM_Wrap)->Apply(sizesAndModes);
BENCHMARK(BM_RawSeal)->Apply(sizesAndModes);
BENCHMARK(BM_Unwrap)->Apply(sizesAndModes);
BENCHMARK(BM_RawOpen)->Apply(sizesAndModes);

}  // namespace
}  // namespace ostrelda::sec
