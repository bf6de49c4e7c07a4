/*
 * Checks the OS helpers: splitting and parsing command lines, starting a program without a shell
 * and without leaving a zombie, creating writable files, and reading process facts such as the ID,
 * program name, user, host and environment. Scratch directories come from TempFolder, and
 * hangGuard sets how long the launch test waits.
 */
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/OSUtil.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TimeScale.h"

namespace ostrelda {
namespace {

// Blanks inside a double-quoted run do not split it, and the quotes stay in the token. Inside the
// line only spaces separate tokens, while tabs and line breaks at either end are dropped.
TEST(CommandLine, splitKeepsQuotesAndSplitsAtBlanksOnly) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view sInput;
    V asExpected;
  } aCases[] = {
      {"   ", {}},
      {"", {}},
      {"firefox", {"firefox"}},
      {"  firefox   -new-window  PLACEHOLDER ", {"firefox", "-new-window", "PLACEHOLDER"}},
      {R"("/opt/My Browser/run" --url)", {R"("/opt/My Browser/run")", "--url"}},
      {R"(prog a"b c"d e)", {"prog", R"(a"b c"d)", "e"}},         // a quote inside a token opens too
      {R"(prog "a b" "c)", {"prog", R"("a b")", R"("c)"}},         // unclosed quote runs to the end
      {R"(prog "x y z)", {"prog", R"("x y z)"}},
      {"prog\ta b", {"prog\ta", "b"}},                             // a tab belongs to the token
      {"\t prog \n", {"prog"}},
  };
  for (const Case& c : aCases) EXPECT_EQ(splitCommandLine(c.sInput), c.asExpected) << c.sInput;
}

TEST(CommandLine, parseStripsQuotesOfTheProgramOnly) {
  // Only the program's surrounding quotes are removed. The arguments keep theirs.
  auto r = parseCommandLine(R"("/opt/My Browser/run" "--a b" c)");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->sProgram, "/opt/My Browser/run");
  EXPECT_EQ(r->asArgs, (std::vector<std::string>{R"("--a b")", "c"}));
  auto rEmpty = parseCommandLine("   ");
  ASSERT_FALSE(rEmpty.ok());
  EXPECT_EQ(rEmpty.error().text(), "Program name is missing from command line");
}

// Children of this process that are zombies.
int countZombieChildren() {
  int n = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string s;
    // Entries that are not readable process stat files are skipped.
    if (!f || !std::getline(f, s)) continue;
    // The command name sits in parentheses and may itself contain spaces or ")". Parsing therefore
    // starts after the last ")", and u + 2 skips ") " to the state, which the parent ID follows.
    std::size_t u = s.rfind(')');
    if (u == std::string::npos) continue;
    std::istringstream is(s.substr(u + 2));
    char cState;
    long nParent;
    is >> cState >> nParent;
    if (cState == 'Z' && nParent == getpid()) ++n;
  }
  closedir(d);
  return n;
}

TEST(CommandLine, execStartsWithoutShellAndLeavesNoZombie) {
  const testsupport::TempFolder folder("exec_test_");
  const std::string& sDir = folder.path();
  // Arguments reach the program verbatim: no shell sees ";" or "$(...)".
  ASSERT_FALSE(execCommandLine("touch " + sDir + "/a;b " + sDir + "/$(id)"));
  bool bDone = false;
  const auto tEnd = std::chrono::steady_clock::now() + testsupport::hangGuard();
  // The program runs on its own, so the loop polls every 20 ms until the file exists and the child
  // has been reaped, or until the hangGuard deadline passes.
  while (!bDone && std::chrono::steady_clock::now() < tEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bDone = access((sDir + "/$(id)").c_str(), F_OK) == 0 && countZombieChildren() == 0;
  }
  EXPECT_TRUE(bDone);
  EXPECT_EQ(access((sDir + "/a;b").c_str(), F_OK), 0);
  EXPECT_EQ(countZombieChildren(), 0);

  // A program that cannot be started is reported in the returned Error, which names it.
  Error err = execCommandLine("no-such-program-ostrelda-test --x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("no-such-program-ostrelda-test"), std::string::npos) << err.text();
  EXPECT_EQ(execCommandLine("  ").text(), "Program name is missing from command line");
}

TEST(Files, ensureWritableFileKeepsContentAndReportsOpenErrors) {
  const testsupport::TempFolder folder("ensure_writable_");
  std::string sPath = folder.file("f.txt");
  {
    std::ofstream f(sPath);
    f << "keep me";
  }
  // An existing file is opened without being truncated, so its content survives.
  EXPECT_FALSE(ensureWritableFile(sPath));
  std::ifstream f(sPath);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(s, "keep me");

  std::string sNew = sPath + ".new";
  unlink(sNew.c_str());
  // A missing file is created empty.
  EXPECT_FALSE(ensureWritableFile(sNew));
  struct stat st {};
  ASSERT_EQ(stat(sNew.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // umask has no read-only form, so it is set to 0 and then restored to learn the current mask.
  // With a mask of 022 the expected mode is 0644.
  mode_t uMask = umask(0);
  umask(uMask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~uMask);

  // A directory that does not exist gives an error that names the path.
  Error err = ensureWritableFile(::testing::TempDir() + "/missing-dir-xyz/f.csv");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("missing-dir-xyz"), std::string::npos);
  // A path with an embedded NUL byte is rejected.
  EXPECT_TRUE(ensureWritableFile(std::string("a\0b", 3)));
}

TEST(ProcessFacts, idProgramUserHost) {
  EXPECT_EQ(getOSProcessID(), getpid());
  std::string sProgram = getOSProgramName(0);
  EXPECT_TRUE(sProgram.starts_with("/")) << sProgram;
  // The test binary is expected to be named base_test.
  EXPECT_EQ(getOSProgramBaseName(0), "base_test");
  passwd* pw = getpwuid(getuid());
  // Falls back to empty text when no passwd entry exists, which the helper is expected to match.
  EXPECT_EQ(getOSUserName(), pw ? pw->pw_name : "");
  char ac[256] = {};
  gethostname(ac, sizeof ac - 1);
  EXPECT_EQ(getOSHostName(), ac);
  setenv("OSTRELDA_UTIL_TEST_VAR", "v1", 1);
  EXPECT_EQ(getOSEnvironment("OSTRELDA_UTIL_TEST_VAR"), std::optional<std::string>("v1"));
  EXPECT_EQ(getOSEnvironment("OSTRELDA_UTIL_TEST_UNSET_VAR"), std::nullopt);
}

}  // namespace
}  // namespace ostrelda
