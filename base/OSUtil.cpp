/*
 * Answers questions about the running process from the system (/proc, the password database,
 * gethostname, the environment) and starts other programs without a shell. A command line goes
 * through splitCommandLine, then parseCommandLine strips the quotes around the program name, then
 * execCommandLine builds an argument vector and hands it to posix_spawnp with the three standard
 * streams on /dev/null. A detached thread then waits for the child. System error numbers become
 * readable error texts through errnoText.
 */
#include "base/OSUtil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/Logging.h"

// The process's environment, passed to each started child as it stands.
extern char** environ;

namespace ostrelda {

namespace {

std::string errnoText(int nErr) {
  char ac[256];
  // GNU strerror_r returns the text (which may not be in ac).
  return std::string(strerror_r(nErr, ac, sizeof ac));
}

// The six ASCII white-space bytes, whatever the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Waits for the child in the background so that it never stays a zombie.
void reapLater(pid_t pid) {
  try {
    std::thread([pid] {
      int nStatus = 0;
      // waitpid is retried when a signal interrupts it; the thread ends once the child is
      // collected or waitpid fails another way.
      while (waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread available: the child is reaped when the process ends.
  }
}

}  // namespace

int64_t getOSProcessID() noexcept { return static_cast<int64_t>(getpid()); }

std::string getOSProgramName(uint64_t uLog) {
  std::string s(PATH_MAX, '\0');
  // readlink writes no terminator and returns the byte count, so the string is cut to that count
  // below.
  ssize_t n = readlink("/proc/self/exe", s.data(), s.size());
  if (n < 0) {
    int nErr = errno;
    OST_DEBUG_LOG(uLog, "getOSProgramName err=readlink /proc/self/exe: {}", errnoText(nErr));
    return "-";
  }
  s.resize(static_cast<std::size_t>(n));
  // The kernel marks an executable that was replaced on disk.
  constexpr std::string_view kDeleted = " (deleted)";
  // For example "/usr/bin/app (deleted)" becomes "/usr/bin/app".
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s.empty() ? std::string("-") : s;
}

std::string getOSProgramBaseName(uint64_t uLog) {
  std::string s = getOSProgramName(uLog);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::size_t u = s.rfind('/');
  // Trailing slashes go first; "-" has no slash and "/" is one character, so both come back whole,
  // while "/opt/bin/app" gives "app".
  if (u == std::string::npos || s.size() == 1) return s;
  return s.substr(u + 1);
}

std::string getOSUserName() {
  long nSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed size, hence the 16384-byte start.
  std::vector<char> ac(nSize > 0 ? static_cast<std::size_t>(nSize) : 16384);
  struct passwd pw;
  struct passwd* pResult = nullptr;
  for (;;) {
    int nErr = getpwuid_r(getuid(), &pw, ac.data(), ac.size(), &pResult);
    // ERANGE means the buffer is too small: it is doubled until it reaches 1 MiB, after which the
    // name counts as unknown.
    if (nErr == ERANGE && ac.size() < (1u << 20)) {
      ac.resize(ac.size() * 2);
      continue;
    }
    if (nErr != 0 || pResult == nullptr || pResult->pw_name == nullptr) return std::string();
    return std::string(pResult->pw_name);
  }
}

std::string getOSHostName() {
  char ac[HOST_NAME_MAX + 1] = {};
  // gethostname need not terminate a truncated name, so the buffer starts zeroed and its last byte
  // is never handed over, which keeps a terminator.
  if (gethostname(ac, sizeof ac - 1) != 0) return std::string();
  return std::string(ac);
}

std::optional<std::string> getOSEnvironment(const char* pcName) {
  const char* pc = secure_getenv(pcName);
  if (pc == nullptr) return std::nullopt;
  return std::string(pc);
}

// Tabs and other white space matter only at the ends. For example `a"b c"d e` gives `a"b c"d` and
// `e`, since a quote anywhere in a token toggles whether blanks end it.
std::vector<std::string> splitCommandLine(std::string_view sInput) {
  while (!sInput.empty() && isSpace(sInput.front())) sInput.remove_prefix(1);
  while (!sInput.empty() && isSpace(sInput.back())) sInput.remove_suffix(1);
  // Only the blank and the double quote are significant, and neither occurs
  // inside a multi-byte UTF-8 character, so reading bytes reads characters.
  std::vector<std::string> as;
  bool bTokenOpen = false;
  bool bQuoteOpen = false;
  for (char c : sInput) {
    if (!bTokenOpen) {
      if (c == ' ') continue;
      as.emplace_back(1, c);
      bTokenOpen = true;
      // A quote opening the token opens the quote at once; later quotes toggle it in the branch
      // below.
      bQuoteOpen = (c == '"');
    } else if (!bQuoteOpen && c == ' ') {
      bTokenOpen = false;
    } else {
      if (c == '"') bQuoteOpen = !bQuoteOpen;
      as.back().push_back(c);
    }
  }
  return as;
}

Result<OSCommand> parseCommandLine(std::string_view sCommandLine) {
  std::vector<std::string> as = splitCommandLine(sCommandLine);
  if (as.empty()) return Error::make("Program name is missing from command line");
  std::string_view sProgram = as[0];
  while (!sProgram.empty() && sProgram.front() == '"') sProgram.remove_prefix(1);
  while (!sProgram.empty() && sProgram.back() == '"') sProgram.remove_suffix(1);
  OSCommand cmd;
  cmd.sProgram = std::string(sProgram);
  // The arguments keep their quotes, because no shell is there to remove them.
  cmd.asArgs.assign(std::make_move_iterator(as.begin() + 1), std::make_move_iterator(as.end()));
  return cmd;
}

Error execCommandLine(std::string_view sCommandLine) {
  Result<OSCommand> rCmd = parseCommandLine(sCommandLine);
  if (!rCmd) return rCmd.error();
  const OSCommand& cmd = *rCmd;
  // A first token of only quotes, such as `""`, leaves an empty program name.
  if (cmd.sProgram.empty()) return Error::make("Cannot start program: the program name is empty");
  // A NUL would cut the C strings handed to the child short, so the child would get other
  // arguments than the text names.
  if (sCommandLine.find('\0') != std::string_view::npos)
    return Error::make("Cannot start program: the command line holds a NUL character");

  // Points into cmd's strings, which live until after the spawn; the final null ends the vector as
  // exec requires, and const_cast only meets posix_spawnp's parameter type.
  std::vector<char*> apcArgv;
  apcArgv.reserve(cmd.asArgs.size() + 2);
  apcArgv.push_back(const_cast<char*>(cmd.sProgram.c_str()));
  for (const std::string& s : cmd.asArgs) apcArgv.push_back(const_cast<char*>(s.c_str()));
  apcArgv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return Error::make("Cannot start program: out of memory");
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Error::make("Cannot start program: out of memory");
  }
  // Descriptor 0 reads /dev/null; 1 and 2 write to it.
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The child starts with no blocked signals, whatever the calling thread blocks.
  sigset_t sigsEmpty;
  sigemptyset(&sigsEmpty);
  posix_spawnattr_setsigmask(&attr, &sigsEmpty);
  // The mask set above takes effect only with this flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  // posix_spawnp searches PATH when the name holds no slash, and returns the error number instead
  // of setting errno.
  int nErr = posix_spawnp(&pid, cmd.sProgram.c_str(), &actions, &attr, apcArgv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (nErr != 0) return Error::make(fmt::format("Cannot start program {}: {}", cmd.sProgram, errnoText(nErr)));
  // pid is set only on success, so only then is there a child to reap.
  reapLater(pid);
  return Error();
}

Error ensureWritableFile(const std::string& sFileName) {
  if (sFileName.find('\0') != std::string::npos) return Error::make("open: the file name holds a NUL character");
  // O_CLOEXEC keeps the descriptor out of any program another thread starts before it is closed.
  int fd = open(sFileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    int nErr = errno;
    return Error::make(fmt::format("open {}: {}", sFileName, errnoText(nErr)));
  }
  close(fd);
  return Error();
}

}  // namespace ostrelda
