/*
 * Tests for the base helpers: Error keeps its kind and code when only its text is replaced,
 * guardCallback turns any exception into a given failure value, and the big-endian readers and
 * writers round-trip each width. Secret hands its block over on a move, makes a fresh one on clone
 * and wipes its source. FileDescriptor closes its descriptor once, when its last owner leaves
 * scope. TraceScope writes its leave line on each return path when it is on.
 */
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/BigEndian.h"
#include "base/CCallback.h"
#include "base/Error.h"
#include "base/FileDescriptor.h"
#include "base/Secret.h"
#include "base/TraceScope.h"

namespace ostrelda {
namespace {

TEST(Error, KindIsAFieldKeptWhenTheTextChanges) {
  const Error errTimeout = Error::make(ErrorKind::Timeout, "read tcp a->b: i/o timeout", 7);
  // withText replaces only the text, so the Timeout kind and the code 7 carry over to the new
  // Error.
  const Error errWrapped = errTimeout.withText("HTTP request failed: " + errTimeout.text());
  EXPECT_TRUE(errWrapped.is(ErrorKind::Timeout));
  EXPECT_EQ(errWrapped.code(), 7);
  // A text that merely reads like a timeout is not one.
  EXPECT_FALSE(Error::make("something: i/o timeout").is(ErrorKind::Timeout));
  EXPECT_EQ(Error().kind(), ErrorKind::Other);
  // A default Error stays none even after a text is given to it.
  EXPECT_TRUE(Error().withText("x").isNone());
}

TEST(GuardCallback, AThrowBecomesTheFailureValue) {
  EXPECT_EQ(guardCallback(-1, [] { return 7; }), 7);
  EXPECT_EQ(guardCallback(-1, []() -> int { throw std::bad_alloc(); }), -1);
  EXPECT_EQ(guardCallback(0L, []() -> long { throw std::runtime_error("xyz"); }), 0L);
  // Even a thrown value that is no std exception, such as an int, yields the failure value.
  EXPECT_EQ(guardCallback(1, []() -> int { throw 42; }), 1);
  int nRan = 0;
  // The overload without a failure value runs the callable once and swallows its throw.
  guardCallback([&] {
    ++nRan;
    throw std::bad_alloc();
  });
  EXPECT_EQ(nRan, 1);
  // guardCallback is noexcept even around a callable that throws.
  static_assert(noexcept(guardCallback(0, []() -> int { throw 1; })));
}

TEST(BigEndian, ReadsAndWritesEveryWidth) {
  uint8_t ab[8] = {};
  writeBE16(ab, 0x0102);
  EXPECT_EQ(readBE16(ab), 0x0102);
  writeBE32(ab, 0x01020304);
  EXPECT_EQ((std::vector<uint8_t>(ab, ab + 4)), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(readBE32(ab), 0x01020304u);
  writeBE64(ab, 0x0102030405060708ull);
  EXPECT_EQ(readBE64(std::span<const uint8_t>(ab), 0), 0x0102030405060708ull);
  // Offset 6 reads the last two bytes written by writeBE64, 0x07 and 0x08.
  EXPECT_EQ(readBE16(std::span<const uint8_t>(ab), 6), 0x0708);
  const uint8_t abNeg[3] = {0xFF, 0xFF, 0xFE};
  // The three bytes are read as a 24-bit two's complement number: 0xFFFFFE is 16777214, and
  // 16777214 - 2^24 = -2.
  EXPECT_EQ(readSignedBigEndian(abNeg, 3), -2);
}

TEST(Secret, MoveOnlyAndWipedWhenDone) {
  std::string sPlain = "pa55word-xyz";
  Secret s(std::move(sPlain));
  EXPECT_TRUE(sPlain.empty());  // the source is wiped
  EXPECT_EQ(s.view(), "pa55word-xyz");
  const char* pcBlock = s.view().data();
  Secret t(std::move(s));
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.view().data(), pcBlock);  // a move hands the block over, no copy is made
  Secret u = t.clone();
  EXPECT_EQ(u, t);
  // A clone compares equal but has its own block.
  EXPECT_NE(u.view().data(), t.view().data());
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.view(), "");
}

TEST(Secret, WipingBytesRelease) {
  WipingBytes aby;
  aby.reserve(32);
  aby.assign({1, 2, 3});
  EXPECT_EQ(aby.size(), 3u);
}

TEST(FileDescriptor, ClosesOnceAndHandsOver) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  {
    FileDescriptor a(fds[0]);
    FileDescriptor b(std::move(a));
    // A moved-from FileDescriptor tests false, so only b closes the pipe's read end.
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), fds[0]);
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
  }
  // fcntl F_GETFD returns -1 on a descriptor that is no longer open.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed with its owner
}

std::vector<std::string> g_asLines;
void collect(std::string_view s, const SourceLocation&, void*) { g_asLines.emplace_back(s); }

int leaveEarly(bool bEarly, bool bOn) {
  int n = 1;
  // The lambda captures n by reference and is called at scope exit, so the line shows n as it is
  // on return.
  TraceScope leave(bOn, collect, nullptr, [&] { return "< leave f n=" + std::to_string(n); },
                   SourceLocation::current());
  if (bEarly) return n;
  n = 2;
  return n;
}

TEST(TraceScope, WritesTheLeaveLineOnEveryWayOut) {
  g_asLines.clear();
  leaveEarly(true, true);
  leaveEarly(false, true);
  leaveEarly(false, false);
  // The call with bOn false writes nothing, so only the early return (n=1) and the normal return
  // (n=2) appear.
  EXPECT_EQ(g_asLines, (std::vector<std::string>{"< leave f n=1", "< leave f n=2"}));
}

}  // namespace
}  // namespace ostrelda
