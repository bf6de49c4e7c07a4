/*
 * Runs TLS client connections over a TcpStream through a custom BIO, and maps the driver's
 * cipher-suite codes to the TLS library's names. handshake builds a library context from the
 * settings and attaches a BIO whose read and write each make one non-blocking attempt on the
 * TcpStream. It then repeats SSL_do_handshake, waiting on the socket whenever the library needs
 * more. read and writeAll follow the same retry pattern. handleSslResult turns each library
 * failure into a wait or an error in the stream's usual texts, using the errno that the BIO
 * records.
 */
#include "driver/net/TlsStream.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include <poll.h>

#include <fmt/format.h>
#include <openssl/err.h>

#include "base/CCallback.h"
#include "driver/net/TlsTables.h"

namespace ostrelda {
namespace {

// The TLS library's name of each suite of g_aCiphers, by IANA code.
constexpr std::pair<uint16_t, std::string_view> kLibraryNames[] = {
    {0x002F, "AES128-SHA"},
    {0x0035, "AES256-SHA"},
    {0x009C, "AES128-GCM-SHA256"},
    {0x009D, "AES256-GCM-SHA384"},
    {0x1301, "TLS_AES_128_GCM_SHA256"},
    {0x1302, "TLS_AES_256_GCM_SHA384"},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
    {0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {0xC013, "ECDHE-RSA-AES128-SHA"},
    {0xC014, "ECDHE-RSA-AES256-SHA"},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {0x0005, "RC4-SHA"},
    {0x000A, "DES-CBC3-SHA"},
    {0x003C, "AES128-SHA256"},
    {0xC007, "ECDHE-ECDSA-RC4-SHA"},
    {0xC011, "ECDHE-RSA-RC4-SHA"},
    {0xC012, "ECDHE-RSA-DES-CBC3-SHA"},
    {0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    {0xC027, "ECDHE-RSA-AES128-SHA256"},
};

// g_aCiphers with the TLS library's names; a suite without one does not compile.
constexpr auto kCipherSuites = [] {
  // Evaluated at compile time: a g_aCiphers entry whose code is missing from kLibraryNames reaches
  // the throw, which cannot run in a constant expression, so the build fails.
  std::array<TlsCipherSuiteName, g_aCiphers.size()> a{};
  for (std::size_t i = 0; i < g_aCiphers.size(); ++i) {
    const CipherSuite& c = g_aCiphers[i];
    const auto* pName = std::find_if(std::begin(kLibraryNames), std::end(kLibraryNames),
                                     [&](const auto& e) { return e.first == c.uID; });
    if (pName == std::end(kLibraryNames)) throw "cipher suite without a TLS library name";
    // A suite counts as TLS 1.3 when kVersionTLS13 is among its versions. handshake sets such
    // suites with SSL_CTX_set_ciphersuites and all others with SSL_CTX_set_cipher_list.
    const bool bTLS13 = std::find(c.auVersions.begin(), c.auVersions.end(), kVersionTLS13) != c.auVersions.end();
    a[i] = {c.uID, c.sName, pName->second, bTLS13};
  }
  return a;
}();

// The first queued TLS library error as text (the queue is then cleared).
std::string sslErrorText() {
  // ERR_get_error takes the earliest queued error; clearing the rest keeps stale entries out of a
  // later call.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// The BIO that carries TLS records over our TcpStream. The TLS library calls
// its methods from C: each body runs through guardCallback, so a failure is
// the method's error return (-1 for a read or write, 0 otherwise).
struct TlsBio {
  struct Data {
    TcpStream* pTcp;
    int* pnLastErrno;
    bool bEof = false;
  };

  static int write(BIO* b, const char* p, int n) noexcept {
    return guardCallback(-1, [&] {
      auto* d = static_cast<Data*>(BIO_get_data(b));
      // Retry flags are cleared first, so a completed or failed attempt is not taken for a
      // would-block left over from an earlier call.
      BIO_clear_retry_flags(b);
      long r = d->pTcp->trySend(p, static_cast<size_t>(n));
      if (r >= 0) return static_cast<int>(r);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_write(b);
      } else {
        *d->pnLastErrno = errno;
      }
      return -1;
    });
  }

  static int read(BIO* b, char* p, int n) noexcept {
    return guardCallback(-1, [&] {
      auto* d = static_cast<Data*>(BIO_get_data(b));
      BIO_clear_retry_flags(b);
      long r = d->pTcp->tryRecv(p, static_cast<size_t>(n));
      if (r > 0) return static_cast<int>(r);
      if (r == 0) {
        // The peer's close is recorded for BIO_CTRL_EOF and returned as 0.
        d->bEof = true;
        return 0;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_read(b);
      } else {
        *d->pnLastErrno = errno;
      }
      return -1;
    });
  }

  static long ctrl(BIO* b, int nCmd, long, void*) noexcept {
    return guardCallback(0L, [&] {
      auto* d = static_cast<Data*>(BIO_get_data(b));
      switch (nCmd) {
        // Flush succeeds at once because write hands bytes straight to the socket with nothing
        // buffered here; every other command is answered with 0.
        case BIO_CTRL_FLUSH:
          return 1L;
        case BIO_CTRL_EOF:
          return d != nullptr && d->bEof ? 1L : 0L;
        default:
          return 0L;
      }
    });
  }

  static int create(BIO* b) noexcept {
    return guardCallback(0, [&] {
      BIO_set_init(b, 1);
      return 1;
    });
  }

  static int destroy(BIO* b) noexcept {
    return guardCallback(0, [&] {
      // The BIO owns Data, so Data is deleted when the SSL frees the BIO; for a BIO that never got
      // its data the pointer is null and the delete does nothing.
      delete static_cast<Data*>(BIO_get_data(b));
      BIO_set_data(b, nullptr);
      return 1;
    });
  }

  static BIO_METHOD* method() {
    // The method table is created once, on first use, as a function-local static; a null result
    // makes handshake fail with the library's error text.
    static BIO_METHOD* s_p = [] {
      BIO_METHOD* p = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostrelda socket");
      if (p != nullptr) {
        BIO_meth_set_write(p, &TlsBio::write);
        BIO_meth_set_read(p, &TlsBio::read);
        BIO_meth_set_ctrl(p, &TlsBio::ctrl);
        BIO_meth_set_create(p, &TlsBio::create);
        BIO_meth_set_destroy(p, &TlsBio::destroy);
      }
      return p;
    }();
    return s_p;
  }
};

std::optional<TlsCipherSuiteName> findTlsCipherSuite(uint16_t uCode) {
  // A linear scan of the fixed table; an unknown code gives nullopt, which handshake reports as an
  // unknown cipher suite.
  for (const auto& c : kCipherSuites)
    if (c.uCode == uCode) return c;
  return std::nullopt;
}

std::span<const TlsCipherSuiteName> tlsCipherSuites() { return kCipherSuites; }

std::string tlsVersionName(uint16_t uVersion) {
  auto it = g_mapTLSVersionIDToName.find(uVersion);
  if (it != g_mapTLSVersionIDToName.end()) return std::string(it->second);
  // A code missing from the map is printed as four upper-case hex digits, so 0xABCD gives
  // "0xABCD".
  return fmt::format("0x{:04X}", uVersion);
}

TlsStream::TlsStream(std::unique_ptr<TcpStream> tcp) : m_tcp(std::move(tcp)) {}

TlsStream::~TlsStream() { close(); }

void TlsStream::close() noexcept {
  if (m_ssl != nullptr) {
    // One attempt at close_notify; never waits.
    if (m_tcp && m_tcp->fd() >= 0 && SSL_is_init_finished(m_ssl)) {
      ERR_clear_error();
      SSL_shutdown(m_ssl);
      ERR_clear_error();
    }
    SSL_free(m_ssl);
    m_ssl = nullptr;
  }
  // TcpStream::close does nothing once its descriptor is -1, so the destructor's close after an
  // explicit one has no further effect.
  if (m_tcp) m_tcp->close();
}

Error TlsStream::handleSslResult(int nRet, bool bRead, std::string_view sOp) {
  const int nErr = SSL_get_error(m_ssl, nRet);
  switch (nErr) {
    case SSL_ERROR_WANT_READ:
      // bRead picks the deadline and wake-up of the caller's operation rather than of the event,
      // so a read that needs the socket writable still waits under the read deadline. Returning
      // none makes the caller retry the library call.
      if (Error err = m_tcp->waitReady(POLLIN, bRead, sOp)) return err;
      return {};
    case SSL_ERROR_WANT_WRITE:
      if (Error err = m_tcp->waitReady(POLLOUT, bRead, sOp)) return err;
      return {};
    // The peer sent close_notify; this orderly end is reported as EndOfStream.
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return Error::make(ErrorKind::EndOfStream, std::string(kEOFText));
    case SSL_ERROR_SYSCALL: {
      ERR_clear_error();
      // A stored errno such as ECONNRESET keeps its ConnectionLost kind. Without one, the
      // connection ended without close_notify and counts as end of stream.
      if (m_nLastErrno != 0) return m_tcp->makeErrnoError(sOp, m_nLastErrno);
      return Error::make(ErrorKind::EndOfStream, std::string(kEOFText));
    }
    default:
      return m_tcp->makeOpError(sOp, fmt::format("tls: {}", sslErrorText()));
  }
}

Result<std::unique_ptr<TlsStream>> TlsStream::handshake(std::unique_ptr<TcpStream> tcp,
                                                        const TlsClientSettings& settings, NetDeadline tDeadline,
                                                        const std::shared_ptr<CancelSignal>& pCancel) {
  // Closes the TCP stream only while this function still holds it. Once it has moved into the
  // TlsStream, failures close through s->close() instead.
  auto fail = [&](std::string sText) -> Error {
    if (tcp) tcp->close();
    return Error::make(fmt::format("tls handshake: {}", sText));
  };
  if (!tcp) return Error::make("tls handshake: no connection");
  if (settings.uMinVersion < TLS1_VERSION || settings.uMinVersion > TLS1_3_VERSION)
    return fail(fmt::format("unsupported protocol version {}", tlsVersionName(settings.uMinVersion)));

  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return fail(sslErrorText());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Received plaintext (a token response among it) is wiped from the
  // library's buffers once handed over.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION | SSL_OP_CLEANSE_PLAINTEXT);
  // The range starts at the requested minimum and ends at TLS 1.3; each listed suite can narrow
  // it. Below TLS 1.2 the library's security level is set to 0 so it does not exclude the older
  // versions.
  int nMin = settings.uMinVersion;
  int nMax = TLS1_3_VERSION;
  if (nMin < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx.get(), 0);
  for (uint16_t uCode : settings.auCipherSuites) {
    auto suite = findTlsCipherSuite(uCode);
    if (!suite) return fail(fmt::format("unknown cipher suite 0x{:04X}", uCode));
    const std::string sName(suite->sOpenSSL);
    // A TLS 1.3 suite raises the minimum to 1.3, and any other suite lowers the maximum to 1.2.
    // Asking for 0x1301 together with 0xC02F leaves nMin 0x0304 above nMax 0x0303, and the check
    // below fails.
    if (suite->bTLS13) {
      if (SSL_CTX_set_ciphersuites(ctx.get(), sName.c_str()) != 1)
        return fail(fmt::format("cipher suite {} is not available", suite->sIANA));
      nMin = TLS1_3_VERSION;
    } else {
      if (SSL_CTX_set_cipher_list(ctx.get(), sName.c_str()) != 1)
        return fail(fmt::format("cipher suite {} is not available", suite->sIANA));
      nMax = TLS1_2_VERSION;
    }
  }
  ERR_clear_error();
  if (nMin > nMax) return fail("the cipher suite cannot be used with the lowest protocol version");
  if (SSL_CTX_set_min_proto_version(ctx.get(), nMin) != 1 || SSL_CTX_set_max_proto_version(ctx.get(), nMax) != 1)
    return fail(sslErrorText());

  std::unique_ptr<TlsStream> s(new TlsStream(std::move(tcp)));
  s->m_ssl = SSL_new(ctx.get());
  BIO_METHOD* pMethod = TlsBio::method();
  BIO* bio = pMethod ? BIO_new(pMethod) : nullptr;
  if (s->m_ssl == nullptr || bio == nullptr) {
    if (bio) BIO_free(bio);
    std::string sErr = sslErrorText();
    s->close();
    return Error::make(fmt::format("tls handshake: {}", sErr));
  }
  // Data points at this stream's TcpStream and m_nLastErrno. close frees the SSL, and with it the
  // BIO and Data, before closing m_tcp.
  BIO_set_data(bio, new TlsBio::Data{s->m_tcp.get(), &s->m_nLastErrno});
  SSL_set_bio(s->m_ssl, bio, bio);  // the SSL owns the BIO
  SSL_set_connect_state(s->m_ssl);

  // The caller's deadline and cancel signal apply only to the handshake loop. Both are cleared
  // afterwards, so later reads and writes start with no deadline and ignore this signal.
  s->m_tcp->setCancelSignal(pCancel);
  s->m_tcp->setDeadline(tDeadline);
  Error err;
  for (;;) {
    ERR_clear_error();
    // Reset before each library call, so an errno from an earlier attempt cannot be reported for
    // this one.
    s->m_nLastErrno = 0;
    int r = SSL_do_handshake(s->m_ssl);
    if (r == 1) break;
    err = s->handleSslResult(r, true, "handshake");
    if (err) break;
  }
  s->m_tcp->setCancelSignal(nullptr);
  s->m_tcp->setDeadline(NetDeadline{});
  if (err) {
    s->close();
    // A server that closes during the handshake gets this fixed text. Other errors keep their text
    // after the prefix, as in "tls handshake: handshake tcp LOCAL->REMOTE: i/o timeout".
    if (isEOFError(err)) return Error::make("tls handshake: connection closed by the server");
    return Error::make(fmt::format("tls handshake: {}", err.text()));
  }
  const SSL_CIPHER* pCipher = SSL_get_current_cipher(s->m_ssl);
  s->m_info.uVersion = static_cast<uint16_t>(SSL_version(s->m_ssl));
  if (pCipher != nullptr) {
    // The protocol id is the IANA code that findTlsCipherSuite looks up, and the standard name is
    // the IANA name, as TlsConnectionInfo expects.
    s->m_info.uCipherSuite = SSL_CIPHER_get_protocol_id(pCipher);
    const char* pName = SSL_CIPHER_standard_name(pCipher);
    s->m_info.sCipherName = pName ? pName : "";
  }
  return s;
}

Result<size_t> TlsStream::read(std::span<uint8_t> aby) {
  if (aby.empty()) return size_t{0};
  if (m_ssl == nullptr) return m_tcp->makeOpError("read", kClosedText);
  for (;;) {
    ERR_clear_error();
    m_nLastErrno = 0;
    size_t n = 0;
    // SSL_read_ex returns 1 with at least one byte. Otherwise handleSslResult either waits, and
    // the loop retries, or returns the error. 0 is passed as the failed call's return value for
    // SSL_get_error.
    if (SSL_read_ex(m_ssl, aby.data(), aby.size(), &n) == 1) return n;
    if (Error err = handleSslResult(0, true, "read")) return err;
  }
}

Error TlsStream::writeAll(std::span<const uint8_t> aby) {
  if (m_ssl == nullptr) return m_tcp->makeOpError("write", kClosedText);
  size_t nDone = 0;
  while (nDone < aby.size()) {
    ERR_clear_error();
    m_nLastErrno = 0;
    size_t n = 0;
    // nDone advances by what each call accepted until every byte is written.
    if (SSL_write_ex(m_ssl, aby.data() + nDone, aby.size() - nDone, &n) == 1) {
      nDone += n;
      continue;
    }
    if (Error err = handleSslResult(0, false, "write")) return err;
  }
  return {};
}

std::vector<X509Ptr> TlsStream::peerCertificates() const {
  std::vector<X509Ptr> out;
  if (m_ssl == nullptr) return out;
  STACK_OF(X509)* pChain = SSL_get_peer_cert_chain(m_ssl);
  if (pChain == nullptr) return out;
  for (int i = 0; i < sk_X509_num(pChain); ++i) {
    X509* p = sk_X509_value(pChain, i);
    // X509_up_ref gives each X509Ptr its own reference, so the vector stays valid after the SSL is
    // freed. The chain's order, with the server's own certificate first, is kept.
    if (p != nullptr && X509_up_ref(p) == 1) out.emplace_back(p);
  }
  return out;
}

}  // namespace ostrelda
