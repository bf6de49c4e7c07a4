#include "base/CallStack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

namespace ostrelda {
namespace {

TEST(CallStack, StripsSignatures) {
  const std::pair<const char*, const char*> cases[] = {
      {"ns::A::f(int) const", "ns::A::f"},
      {"void ns::f<int>(int)", "ns::f<int>"},
      {"std::vector<int, std::allocator<int> > ns::h()", "ns::h"},
      {"ns::(anonymous namespace)::g()", "ns::(anonymous namespace)::g"},
      {"ns::f()::{lambda(int)#1}::operator()(int) const", "ns::f()::{lambda(int)#1}::operator()"},
      {"ns::A::operator new(unsigned long)", "ns::A::operator new"},
      {"ns::A::get() &&", "ns::A::get"},
      {"main", "main"},
  };
  for (const auto& [sIn, sWant] : cases) EXPECT_EQ(stripFunctionSignature(sIn), sWant) << sIn;
}

__attribute__((noinline)) std::vector<CallFrame> framesHere() {
  std::vector<CallFrame> v = callFrames(0);
  asm volatile("" ::: "memory");
  return v;
}

TEST(CallStack, FirstFrameIsTheCaller) {
  std::vector<CallFrame> frames = framesHere();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].sFunction, "ostrelda::(anonymous namespace)::framesHere");
  EXPECT_EQ(frames[0].sFile, "callstack_test.cpp");
  EXPECT_NE(frames[0].sPath.find("tests/base/callstack_test.cpp"), std::string::npos);
  EXPECT_GT(frames[0].nLine, 0);
  EXPECT_EQ(frames[1].sFunction, "ostrelda::(anonymous namespace)::CallStack_FirstFrameIsTheCaller_Test::TestBody");
  EXPECT_EQ(callFrames(0, 1).size(), 1u);
}

// The second look-up of the same addresses is served from the cache of
// resolved frames and must give the same answer, frame for frame.
TEST(CallStack, RepeatedChainsAreIdentical) {
  std::vector<std::vector<CallFrame>> chains;
  for (int i = 0; i < 3; ++i) chains.push_back(framesHere());
  for (const auto& chain : chains) {
    ASSERT_EQ(chain.size(), chains[0].size());
    for (size_t j = 0; j < chain.size(); ++j) {
      EXPECT_EQ(chain[j].sFunction, chains[0][j].sFunction);
      EXPECT_EQ(chain[j].sPath, chains[0][j].sPath);
      EXPECT_EQ(chain[j].nLine, chains[0][j].nLine);
    }
  }
  EXPECT_EQ(chains[2][0].sFunction, "ostrelda::(anonymous namespace)::framesHere");
}

// The frames seen by a comparison that the C library's sort calls back.
std::vector<CallFrame>& framesInSort() {
  static std::vector<CallFrame> s_frames;
  return s_frames;
}

__attribute__((noinline)) int compareAndKeepFrames(const void* pA, const void* pB) {
  if (framesInSort().empty()) framesInSort() = callFrames(0);
  asm volatile("" ::: "memory");
  return *static_cast<const int*>(pA) - *static_cast<const int*>(pB);
}

// A chain that passes through the code of another object (the C library's
// sort) back into this program's goes on beyond it, outward to the test.
TEST(CallStack, GoesOnThroughFramesOfOtherObjects) {
  int an[] = {3, 1, 2};
  framesInSort().clear();
  std::qsort(an, 3, sizeof(int), compareAndKeepFrames);
  const std::vector<CallFrame>& frames = framesInSort();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].sFunction, "ostrelda::(anonymous namespace)::compareAndKeepFrames");
  const auto itTest = std::find_if(frames.begin(), frames.end(), [](const CallFrame& f) {
    return f.sFunction == "ostrelda::(anonymous namespace)::CallStack_GoesOnThroughFramesOfOtherObjects_Test::TestBody";
  });
  ASSERT_NE(itTest, frames.end());
  // A frame of the sort lies between the comparison and the test.
  const bool bOther = std::any_of(frames.begin() + 1, itTest, [](const CallFrame& f) {
    return f.sPath.find("callstack_test.cpp") == std::string::npos;
  });
  EXPECT_TRUE(bOther);
}

TEST(CallStack, LineFormat) {
  std::string s = callChainLines(0);
  std::regex reLine(R"(\n at \S.* \S+:\d+)");
  size_t n = 0;
  for (std::sregex_iterator it(s.begin(), s.end(), reLine), end; it != end; ++it) ++n;
  size_t nLines = 0;
  for (char c : s) nLines += c == '\n';
  EXPECT_GT(nLines, 1u);
  EXPECT_LE(nLines, kMaxCallFrames);
  EXPECT_EQ(n, nLines) << s;
  EXPECT_EQ(s.rfind("\n at ostrelda::(anonymous namespace)::CallStack_LineFormat_Test::TestBody callstack_test.cpp:", 0),
            0u)
      << s;
}

}  // namespace
}  // namespace ostrelda
