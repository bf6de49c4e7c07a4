// Waiting for lines that another program appends to a file (the local
// gateway's JSON-lines log, say): the wait reads the lines past an offset as
// they come and sleeps until the file is written again (inotify), so it ends
// as soon as the line it waits for is there. The hang guard bounds it.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/TimeScale.h"

namespace ostrelda::testsupport {

// True once nLines whole lines of the file at sPath past its first nFrom
// bytes satisfy fnMatches (asked once for each line); false when the hang
// guard passes first, or the file cannot be watched or read.
template <class Fn>
bool waitForLines(const std::string& sPath, long nFrom, int nLines, Fn&& fnMatches) {
  // Watched before the first read, so no write after that read goes unseen.
  const int fdNotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fdNotify < 0) return false;
  struct Closer {
    int fd;
    std::FILE* pf = nullptr;
    ~Closer() {
      if (pf != nullptr) std::fclose(pf);
      ::close(fd);
    }
  } closer{fdNotify};
  if (inotify_add_watch(fdNotify, sPath.c_str(), IN_MODIFY) < 0) return false;
  closer.pf = std::fopen(sPath.c_str(), "rb");
  if (closer.pf == nullptr || std::fseek(closer.pf, nFrom, SEEK_SET) != 0) return false;
  const auto tEnd = std::chrono::steady_clock::now() + hangGuard();
  std::string sPending;  // ends in a line the writer has not finished
  std::vector<char> ac(1 << 16);
  int nSeen = 0;
  for (;;) {
    size_t n;
    while ((n = std::fread(ac.data(), 1, ac.size(), closer.pf)) > 0) sPending.append(ac.data(), n);
    std::clearerr(closer.pf);
    size_t nStart = 0;
    for (size_t nEnd; nSeen < nLines && (nEnd = sPending.find('\n', nStart)) != std::string::npos;
         nStart = nEnd + 1) {
      if (fnMatches(std::string_view(sPending).substr(nStart, nEnd - nStart))) ++nSeen;
    }
    sPending.erase(0, nStart);
    if (nSeen >= nLines) return true;
    const auto dLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
    if (dLeft.count() <= 0) return false;
    pollfd p{fdNotify, POLLIN, 0};
    if (::poll(&p, 1, int(dLeft.count())) < 0 && errno != EINTR) return false;
    char acEvents[4096];
    while (::read(fdNotify, acEvents, sizeof acEvents) > 0) {
    }
  }
}

}  // namespace ostrelda::testsupport
