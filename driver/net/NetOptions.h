// What the network layer needs to know of a connection's parameters.
//
// The session fills this record (ConParams extends it) and hands it to the
// socket, proxy, TLS and HTTP functions; the network layer reads nothing
// else of the parameters. The field names are those of the parameters they
// come from. The proxy passwords are Secrets, so the record is move-only.
// Thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/Secret.h"

namespace ostrelda {

// A checked proxy URL of the form http://host:port (see parseConParamURL).
struct ConParamURL {
  std::string sScheme;    // lower case
  std::string sUserName;  // empty unless the URL had user information
  bool bHasPassword = false;  // the password itself is never kept
  std::string sHost;      // the authority's host and port as written ("[::1]:3128")
  std::string sHostName;  // host without brackets and port ("::1")
  std::string sPort;      // decimal text, possibly empty
  std::string sPath;
  std::string sRawQuery;
  std::string sFragment;

  // "scheme://host:port" without any user information (safe for logs).
  std::string String() const;
};

struct NetOptions {
  uint64_t M_uLog = 0;
  std::string M_sHostName;
  uint32_t M_uHTTPSPort = 443;

  // Proxies: the checked URLs, their credentials and the bypass list.
  std::optional<ConParamURL> m_urlHTTPProxy;
  std::optional<ConParamURL> m_urlHTTPSProxy;
  std::string M_sHTTPProxyUser;
  Secret M_sHTTPProxyPassword;
  std::string M_sHTTPSProxyUser;
  Secret M_sHTTPSProxyPassword;
  std::string M_sProxyBypassHosts;

  // TLS: the offered ciphers and version, and the peer checks.
  std::vector<uint16_t> m_auTLSCiphers;
  uint16_t m_uTLSVersion = 0;
  std::string M_sSSLMode = "PREFER";  // as the user wrote it
  std::string M_sSSLCAFile;
  std::string M_sSSLCAPath;
  std::string M_sSSLCRC = "ALLOW";
  bool M_bSSLCRL = true;
  bool M_bSSLOCSP = true;
  bool m_bSSLCRCSoftFail = false;
  int m_nSSLModeLevel = 0;  // 1 DISABLE .. 6 VERIFY-FULL
};

}  // namespace ostrelda
