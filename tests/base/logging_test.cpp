/*
 * Checks the logging functions by redirecting standard output to a temporary file with
 * StdoutCapture, calling the log functions or macros, and matching the captured text against
 * regular expressions that linePattern builds. A capture must exist before the logging starts, and
 * text() must be read before the capture is destroyed. The tests cover the line layout and caller
 * location, macros that skip formatting when their bit is clear, hex dumps checked against hexdump
 * -C, writes to a closed pipe, lines from many threads, duration texts and thread names.
 */
#include "base/Logging.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace ostrelda {
namespace {

using namespace std::chrono_literals;

// Sends standard output to a file for the life of the object.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Flushes first so that output already buffered goes to the real standard output and not into
    // the capture file.
    std::fflush(stdout);
    std::string sTemplate = ::testing::TempDir() + "ost_log_XXXXXX";
    // mkstemp replaces the XXXXXX in place, so the path is copied only after the call to hold the
    // real file name.
    m_fd = mkstemp(sTemplate.data());
    m_sPath = sTemplate;
    // Keeps a copy of the original descriptor 1 so that restore() can put it back.
    m_fdSaved = dup(1);
    dup2(m_fd, 1);
  }
  ~StdoutCapture() {
    restore();
    unlink(m_sPath.c_str());
  }
  // Restores first, which flushes the stdio buffer into the file, so the read sees every byte that
  // was logged.
  std::string text() {
    restore();
    std::ifstream in(m_sPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void restore() {
    // m_fdSaved set to -1 makes this a no-op, so text() followed by the destructor restores only
    // once.
    if (m_fdSaved < 0) return;
    std::fflush(stdout);
    dup2(m_fdSaved, 1);
    close(m_fdSaved);
    // Both descriptors are closed here, but the file stays on disk until the destructor unlinks
    // it.
    close(m_fd);
    m_fdSaved = -1;
  }
  int m_fd = -1;
  int m_fdSaved = -1;
  std::string m_sPath;
};

// Builds a regex for one whole log line: a date.time.milliseconds stamp, the thread name, tag and
// level, the file base name and line, then the message. sMessage is inserted as regex text, so
// callers must pass messages with no metacharacters.
std::string linePattern(const std::string& sTagLevel, int nLine, const std::string& sMessage) {
  return R"(\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3} \[thread \d+\] )" + sTagLevel + " logging_test\\.cpp:" +
         std::to_string(nLine) + " " + sMessage + "\n";
}

TEST(Logging, LineFormatAndCallerLocation) {
  StdoutCapture cap;
  // The line of the traceLog call; each later call sits one line lower, hence nLine + 1, + 2 and +
  // 3.
  const int nLine = __LINE__ + 1;
  traceLog("> enter thing");
  debugLog("details");
  timingLog("took 3 ms");
  logMsg("OSTVGSS", "DEBUG", "from the security library");
  std::string s = cap.text();
  std::regex re(linePattern("VELLQ-TRACE", nLine, "> enter thing") + linePattern("VELLQ-DEBUG", nLine + 1, "details") +
                linePattern("VELLQ-TIMING", nLine + 2, "took 3 ms") +
                linePattern("OSTVGSS-DEBUG", nLine + 3, "from the security library"));
  // regex_match needs the whole capture to match, so any extra or missing line fails the test.
  EXPECT_TRUE(std::regex_match(s, re)) << s;
}

TEST(Logging, MacrosTestTheirBitBeforeFormatting) {
  int nFormatted = 0;
  // Counts each time an argument is evaluated. If a macro formatted before testing its bit,
  // nFormatted would rise even though nothing is printed.
  auto count = [&] { return ++nFormatted; };
  const uint8_t aby[] = {'h', 'i'};
  {
    StdoutCapture cap;
    OST_TRACE_LOG(0, "t {}", count());
    OST_DEBUG_LOG(0, "d {}", count());
    OST_TIMING_LOG(0, "m {}", count());
    OST_DUMP_HEX(0, aby, "x {}", count());
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(nFormatted, 0);
  }
  {
    StdoutCapture cap;
    const int nLine = __LINE__ + 1;
    // With kLogDump only OST_DUMP_HEX prints, so count() runs once and the title reads "dump 1".
    OST_TRACE_LOG(kLogDump, "t {}", count());
    OST_DEBUG_LOG(kLogDump, "d {}", count());
    OST_DUMP_HEX(kLogDump, aby, "dump {}", count());
    std::string s = cap.text();
    // Two bytes take 5 characters ("68 69"), and 45 spaces bring the hex area to 50 columns, the
    // width of a full 16-byte row, so the ASCII column lines up.
    std::regex re(linePattern("VELLQ-DUMP", nLine + 2, "dump 1") + "00000000  68 69 {45}\\|hi\\|\n");
    EXPECT_TRUE(std::regex_match(s, re)) << s;
    EXPECT_EQ(nFormatted, 1);
  }
  {
    StdoutCapture cap;
    const int nLine = __LINE__ + 1;
    OST_DEBUG_LOG(kLogDebug | kLogTrace, "d {}", count());
    // count() has run once before, so the debug line reads "d 2".
    std::regex re(linePattern("VELLQ-DEBUG", nLine, "d 2"));
    std::string s = cap.text();
    EXPECT_TRUE(std::regex_match(s, re)) << s;
  }
}

TEST(Logging, HexDumpLogWritesTitleThenDump) {
  StdoutCapture cap;
  const uint8_t aby[] = {0, 'A', 0x7F};
  const int nLine = __LINE__ + 1;
  debugLogHexDump("bytes", aby);
  std::string s = cap.text();
  // 0 and 0x7f show as "." in the ASCII column and 0x41 as "A". Three bytes take 8 characters plus
  // 42 spaces, which again makes 50 columns.
  std::regex re(linePattern("VELLQ-DEBUG", nLine, "bytes") + "00000000  00 41 7f {42}\\|\\.A\\.\\|\n");
  EXPECT_TRUE(std::regex_match(s, re)) << s;
}

TEST(Logging, StdoutWhoseReaderHasGoneRaisesNoSigpipe) {
  // With the default SIGPIPE action, a signal reaching the process would end it here.
  struct sigaction saDefault {};
  saDefault.sa_handler = SIG_DFL;
  struct sigaction saOld {};
  // The old action is kept so it can be put back once the test is done.
  sigaction(SIGPIPE, &saDefault, &saOld);
  int afd[2];
  ASSERT_EQ(pipe(afd), 0);
  // Closing the read end first makes any write to the pipe fail with a broken pipe.
  close(afd[0]);
  std::fflush(stdout);
  const int fdSaved = dup(1);
  dup2(afd[1], 1);
  // Descriptor 1 is now the only writer on the pipe.
  close(afd[1]);
  logMsg("VELLQ", "DEBUG", "nobody reads this");
  dumpLogHexDump("nor this", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3));
  dup2(fdSaved, 1);
  close(fdSaved);
  sigset_t sigsPending;
  // Also catches a SIGPIPE that was raised while the signal was blocked and is still pending.
  sigpending(&sigsPending);
  EXPECT_EQ(sigismember(&sigsPending, SIGPIPE), 0);
  sigaction(SIGPIPE, &saOld, nullptr);
}

TEST(Logging, LinesOfEightThreadsDoNotMix) {
  // 8 threads write 300 lines each, and every message ends in 300 copies of that thread's own
  // letter. A write that interleaved with another thread's write would break a line's regex match
  // or its ending.
  constexpr int kThreads = 8, kLines = 300;
  std::string s;
  {
    StdoutCapture cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) debugLog(fmt::format("t{} i{} {}", t, i, std::string(300, char('a' + t))));
      });
    }
    for (auto& th : threads) th.join();
    s = cap.text();
  }
  std::regex re(R"(\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3} \[(thread \d+)\] VELLQ-DEBUG logging_test\.cpp:\d+ t(\d) i\d+ ([a-h])+)");
  std::istringstream in(s);
  std::string sLine;
  int nLines = 0;
  std::map<int, std::set<std::string>> threadNames;
  while (std::getline(in, sLine)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(sLine, m, re)) << sLine;
    int t = std::stoi(m[2]);
    EXPECT_EQ(sLine.substr(sLine.size() - 300), std::string(300, char('a' + t)));
    threadNames[t].insert(m[1]);
    ++nLines;
  }
  EXPECT_EQ(nLines, kThreads * kLines);
  std::set<std::string> all;
  for (auto& [t, names] : threadNames) {
    // For each t, the set holding exactly one name shows that a thread's name stays the same from
    // line to line.
    EXPECT_EQ(names.size(), 1u);  // stable within a thread
    all.insert(names.begin(), names.end());
  }
  EXPECT_EQ(all.size(), size_t(kThreads));  // distinct between live threads
}

std::string realHexdump(const std::vector<uint8_t>& aby) {
  // Writes the bytes to a temporary file and runs hexdump -C on it. A short write switches the
  // input to a path that does not exist, so the output no longer matches.
  std::string sTemplate = ::testing::TempDir() + "ost_hex_XXXXXX";
  int fd = mkstemp(sTemplate.data());
  if (fd < 0) return "";
  std::string sInput = sTemplate;
  if (!aby.empty() && write(fd, aby.data(), aby.size()) != ssize_t(aby.size())) sInput = "/nonexistent";
  close(fd);
  std::string sOut;
  if (FILE* p = popen(("hexdump -C " + sInput).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) sOut.append(buf, n);
    pclose(p);
  }
  unlink(sTemplate.c_str());
  // Drop the closing offset line.
  size_t nLast = sOut.rfind('\n', sOut.size() >= 2 ? sOut.size() - 2 : 0);
  return nLast == std::string::npos ? std::string() : sOut.substr(0, nLast + 1);
}

TEST(Logging, HexDumpMatchesHexdumpC) {
  std::vector<std::vector<uint8_t>> inputs;
  // Lengths sit around the 8-byte gap and the 16-byte line break. The bytes follow 0x1E + 5i,
  // taken modulo 256.
  for (size_t n : {1, 7, 8, 9, 15, 16, 17, 31, 33}) {
    std::vector<uint8_t> aby(n);
    for (size_t i = 0; i < n; ++i) aby[i] = uint8_t(0x1E + i * 5);
    inputs.push_back(aby);
  }
  // Every byte value, plus a partial 17-byte last line.
  std::vector<uint8_t> all(256 + 17);
  for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i);
  inputs.push_back(all);

  // Checked before the hexdump check, so the empty case runs even where the program is missing.
  EXPECT_EQ(hexDump({}), "");
  ASSERT_EQ(access("/usr/bin/hexdump", X_OK), 0) << "hexdump is not installed";
  for (const auto& aby : inputs) EXPECT_EQ(hexDump(aby), realHexdump(aby)) << aby.size() << " bytes";
  // The layout, pinned without the external program: 17 bytes give two lines.
  EXPECT_EQ(hexDump(inputs[6]),
            "00000000  1e 23 28 2d 32 37 3c 41  46 4b 50 55 5a 5f 64 69  |.#(-27<AFKPUZ_di|\n"
            "00000010  6e                                                |n|\n");
}

TEST(Logging, Durations) {
  EXPECT_EQ(formatDuration(1500ms), "1500 ms");
  // 1499.7 ms rounds to 1500.
  EXPECT_EQ(formatDuration(1499700us), "1500 ms");
  EXPECT_EQ(formatDuration(0ns), "0 ms");
  // A default time point reads as "reset", not as a duration.
  EXPECT_EQ(formatTimeout({}), "reset");
  // Each text shows the time as the clock had it during the call: between
  // what it was when tNow was read and what it was after the last call (to
  // the rounded millisecond), however slowly the machine runs.
  const auto tNow = std::chrono::steady_clock::now();
  const std::string sTimeout = formatTimeout(tNow + 1h);
  const std::string sExpired = formatTimeout(tNow - 2s);
  const std::string sElapsed = formatElapsed(tNow - 2s);
  const auto dSpent = std::chrono::steady_clock::now() - tNow;
  // The + 1 covers the rounding of the printed milliseconds up to the next whole value.
  const long nSpentMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(dSpent).count()) + 1;
  const struct {
    const std::string& sText;
    const char* pcPattern;
    long nFirstMs, nLastMs;
  } cases[] = {
      {sTimeout, "(\\d+) ms", 3600000 - nSpentMs, 3600000},
      {sExpired, "expired (\\d+) ms ago", 2000, 2000 + nSpentMs},
      {sElapsed, "(\\d+) ms", 2000, 2000 + nSpentMs},
  };
  for (const auto& c : cases) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(c.sText, m, std::regex(c.pcPattern))) << c.sText;
    EXPECT_GE(std::stol(m[1]), c.nFirstMs) << c.sText;
    EXPECT_LE(std::stol(m[1]), c.nLastMs) << c.sText;
  }
}

TEST(Logging, ThreadNameIsStable) {
  EXPECT_EQ(ThreadName(), ThreadName());
  std::string sOther;
  std::thread([&] { sOther = ThreadName(); }).join();
  // A thread that has already finished still got a name different from this thread's name.
  EXPECT_NE(sOther, ThreadName());
  EXPECT_TRUE(std::regex_match(sOther, std::regex("thread \\d+")));
}

}  // namespace
}  // namespace ostrelda
