// Fuzz target over the stored-password readers: the property-file parser and
// the whole decryption of a reference (key file and password file read from
// disk, hex and DER fields decoded, the MAC checked, the text decrypted).
//
// Input: [u16 key-file length][key file][password file]. Both files are
// written to a private temporary folder for each run. A crash, sanitizer
// report, hang or leak is a failure; errors are expected.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/session/OstreldaConnection.h"
#include "driver/session/StoredPassword.h"
#include "tests/support/SessionStart.h"

using namespace ostrelda;

namespace {

std::string g_sDir;

bool startUp() {
  testsupport::startSessionLayer();
  // In memory where there is such a folder: the files are written for every run.
  std::string sTemplate = access("/dev/shm", W_OK) == 0 ? "/dev/shm/ostrelda-pwfuzz.XXXXXX" : "/tmp/ostrelda-pwfuzz.XXXXXX";
  if (!mkdtemp(sTemplate.data())) __builtin_trap();
  g_sDir = sTemplate;
  return true;
}

void writeFile(const std::string& sPath, std::string_view s) {
  const int fd = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) __builtin_trap();
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) __builtin_trap();
    s.remove_prefix(size_t(n));
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static const bool s_bStarted = startUp();
  (void)s_bStarted;
  if (nSize < 2) return 0;
  const std::string_view sAll(reinterpret_cast<const char*>(pData) + 2, nSize - 2);
  const size_t nKey = std::min<size_t>(size_t(pData[0]) << 8 | pData[1], sAll.size());
  const std::string_view sKey = sAll.substr(0, nKey), sPass = sAll.substr(nKey);

  (void)parseProperties(sAll);
  writeFile(g_sDir + "/k", sKey);
  writeFile(g_sDir + "/p", sPass);
  ConParams params;
  ostreldaConnection con(std::move(params));
  const std::string sRef = "ENCRYPTED_PASSWORD(file:" + g_sDir + "/k,file:" + g_sDir + "/p)";
  // The first mode bit puts the reference inside a longer text.
  (void)DecryptPass(con, (nKey & 1) ? "pre " + sRef + " post" : sRef, (nKey & 1) == 0);
  return 0;
}
