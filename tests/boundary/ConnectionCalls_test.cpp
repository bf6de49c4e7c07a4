// The exported connection calls (boundary/ConnectionCalls.cpp) against the
// fake driver: JSON, random bytes and the R free functions, a connection's
// life, and connections made, cancelled and closed on several threads.
#include "ostrelda.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Takes a text handed out by the library.
std::string take(char* p) {
  // Copies the text before freeing it, and maps a null pointer to "<null>" so that an unset
  // pointer can still be compared.
  std::string s = p ? p : "<null>";
  goFreePointer(0, p);
  return s;
}

TEST(ConnectionCalls, CombineJSONOutputs) {
  struct C {
    const char* a;
    const char* b;
    const char* out;
  };
  const C cases[] = {
      {R"({"user":"a","log":1})", R"({"log":3})", R"({"log":3,"user":"a"})"},
      {R"({"a":1})", "null", "null"},
      {"null", R"({"b":2.5e-9})", R"({"b":2.5e-9})"},
      {R"({"s":"<&>","n":123456789012})", "{}", R"({"n":123456789012,"s":"\u003c\u0026\u003e"})"},
      {R"({"x":[1,{"b":null,"a":true}]})", "{}", R"({"x":[1,{"a":true,"b":null}]})"},
  };
  for (const C& c : cases) {
    char* pcError = nullptr;
    char* pcOut = nullptr;
    goCombineJSON(c.a, c.b, &pcError, &pcOut);
    EXPECT_EQ(pcError, nullptr);
    EXPECT_EQ(take(pcOut), c.out);
  }
  char* pcError = nullptr;
  // A sentinel value that must survive untouched; it is never dereferenced.
  char* pcOut = reinterpret_cast<char*>(0x1);
  // The unterminated object is an error, and the error text must not contain the password value.
  goCombineJSON(R"({"password":"Sekr1t")", "{}", &pcError, &pcOut);
  const std::string sErr = take(pcError);
  EXPECT_EQ(sErr.find("Sekr1t"), std::string::npos);
  EXPECT_EQ(pcOut, reinterpret_cast<char*>(0x1));
}

TEST(ConnectionCalls, RandomBytesAndRFreeFunctions) {
  char* pcError = nullptr;
  char* pcRandom = nullptr;
  // A zero count still returns a pointer that has to be freed.
  goGetRandomBytes(0, 0, &pcError, &pcRandom);
  EXPECT_EQ(pcError, nullptr);
  ASSERT_NE(pcRandom, nullptr);
  goFreePointer(0, pcRandom);

  const uint64_t uLog = 0;
  const int32_t nCount = 24;
  int32_t nErr = -1;
  uint64_t uErr = 1;
  pcRandom = nullptr;
  // The R variants take every argument by pointer. An nErr and uErr of 0 mean success.
  rgoGetRandomBytes(&uLog, &nCount, &nErr, &uErr, &pcRandom);
  EXPECT_EQ(nErr, 0);
  EXPECT_EQ(uErr, 0u);
  ASSERT_NE(pcRandom, nullptr);
  unsigned char dest[24] = {};
  // The pointer goes back to the library as an integer address, together with a destination of
  // nCount bytes.
  const uint64_t uSource = reinterpret_cast<uintptr_t>(pcRandom);
  rgoFreeRawPointer(&uLog, &nCount, &uSource, dest);

  const int32_t nNegative = -2;
  rgoGetRandomBytes(&uLog, &nNegative, &nErr, &uErr, &pcRandom);
  // On failure, nErr holds the size of the error text including its terminating NUL. The caller
  // allocates that much, and rgoFreeCharPointer fills it in.
  ASSERT_GT(nErr, 0);
  std::vector<char> text(static_cast<size_t>(nErr));
  char* pDest = text.data();
  rgoFreeCharPointer(&uLog, &nErr, &uErr, &pDest);
  EXPECT_EQ(std::strlen(text.data()) + 1, static_cast<size_t>(nErr));
  EXPECT_NE(std::string(text.data()).find("-2"), std::string::npos);

  // Null arguments must be accepted without a crash.
  rgoFreeCharPointer(nullptr, nullptr, nullptr, nullptr);
  rgoFreeRawPointer(&uLog, &nNegative, nullptr, nullptr);
}

TEST(ConnectionCalls, ConnectionLifeThroughTheFramework) {
  char* pcError = nullptr;
  uint64_t uHandle = 0;
  goCreateConnection(1, "1.0.0-test", R"({"host":"fake-db","password":"x"})", &pcError, &uHandle);
  ASSERT_EQ(pcError, nullptr) << take(pcError);
  // Handles start at 1, so 0 can mean that no connection was made.
  ASSERT_GE(uHandle, 1u);

  int32_t nStatus = -1;
  goPingConnection(0, uHandle, &nStatus);
  EXPECT_EQ(nStatus, 1);
  pcError = reinterpret_cast<char*>(0x2);
  goCancelRequest(3, uHandle, &pcError);
  // A cancel that succeeds leaves the error pointer untouched.
  EXPECT_EQ(pcError, reinterpret_cast<char*>(0x2));
  pcError = nullptr;
  goCloseConnection(3, uHandle, &pcError);
  EXPECT_EQ(pcError, nullptr);
  // The handle is no longer valid once it has been closed, so a second close reports it.
  goCloseConnection(0, uHandle, &pcError);
  EXPECT_EQ(take(pcError), std::to_string(uHandle) + " is not a valid connection pool handle");
  // A null error pointer is accepted even when the close fails.
  goCloseConnection(0, uHandle, nullptr);

  uint64_t uRefused = 0;
  pcError = nullptr;
  goCreateConnection(0, "1.0.0-test", R"({"host":"refuse"})", &pcError, &uRefused);
  EXPECT_EQ(take(pcError), "fake driver refused the logon");
  // A refused logon leaves the handle at 0.
  EXPECT_EQ(uRefused, 0u);
}

TEST(ConnectionCalls, ConcurrentConnectionsAndCancels) {
  std::vector<std::thread> threads;
  // Each thread writes only to its own vector, so no lock is needed.
  std::vector<std::vector<uint64_t>> handles(6);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &handles] {
      for (int i = 0; i < 20; ++i) {
        char* pcError = nullptr;
        uint64_t uHandle = 0;
        goCreateConnection(0, "v", R"({"host":"fake-db"})", &pcError, &uHandle);
        if (pcError != nullptr) {
          take(pcError);
          continue;
        }
        handles[t].push_back(uHandle);
        goCancelRequest(0, uHandle, &pcError);
        int32_t nStatus = 0;
        goPingConnection(0, uHandle, &nStatus);
        goCloseConnection(0, uHandle, &pcError);
        if (pcError != nullptr) take(pcError);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (auto& v : handles) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // 6 threads make 20 connections each. A failed create is skipped, which would leave the total
  // below 120.
  EXPECT_EQ(all.size(), 120u);
  // Sorted, so adjacent_find reports any handle given out twice, even though earlier handles were
  // already closed.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
