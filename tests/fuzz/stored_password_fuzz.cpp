// Fuzz target over the stored-password readers: the property-file parser and
// the whole decryption of a reference (key file and password file read from
// disk, hex and DER fields decoded, the MAC checked, the text decrypted).
//
// Input: [u16 key-file length][key file][password file]. Both files are
// written for each run into files that live in memory only (memfd), named
// by their /proc/self/fd paths, so nothing is left on disk whatever ends the
// run. A crash, sanitizer report, hang or leak is a failure; errors are
// expected.
#include <sys/mman.h>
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

int g_fdKey = -1;
int g_fdPass = -1;

bool startUp() {
  testsupport::startSessionLayer();
  g_fdKey = memfd_create("ostrelda-pwfuzz-key", MFD_CLOEXEC);
  g_fdPass = memfd_create("ostrelda-pwfuzz-password", MFD_CLOEXEC);
  if (g_fdKey < 0 || g_fdPass < 0) __builtin_trap();
  return true;
}

// Replaces the file's content.
void writeFile(int fd, std::string_view s) {
  if (::ftruncate(fd, 0) != 0) __builtin_trap();
  for (off_t nAt = 0; !s.empty();) {
    const ssize_t n = ::pwrite(fd, s.data(), s.size(), nAt);
    if (n <= 0) __builtin_trap();
    s.remove_prefix(size_t(n));
    nAt += n;
  }
}

std::string pathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static const bool s_bStarted = startUp();
  (void)s_bStarted;
  if (nSize < 2) return 0;
  const std::string_view sAll(reinterpret_cast<const char*>(pData) + 2, nSize - 2);
  const size_t nKey = std::min<size_t>(size_t(pData[0]) << 8 | pData[1], sAll.size());
  const std::string_view sKey = sAll.substr(0, nKey), sPass = sAll.substr(nKey);

  (void)parseProperties(sAll);
  writeFile(g_fdKey, sKey);
  writeFile(g_fdPass, sPass);
  ConParams params;
  ostreldaConnection con(std::move(params));
  const std::string sRef = "ENCRYPTED_PASSWORD(file:" + pathOf(g_fdKey) + ",file:" + pathOf(g_fdPass) + ")";
  // The first mode bit puts the reference inside a longer text.
  (void)DecryptPass(con, (nKey & 1) ? "pre " + sRef + " post" : sRef, (nKey & 1) == 0);
  return 0;
}
