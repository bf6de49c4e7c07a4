// Randomized robustness runs over the readers of outside bytes.
//
// A run starts from VALID inputs (built the way the unit tests build them)
// and feeds a reader: the input itself, every prefix of it, every byte set to
// each boundary value, and a fixed number of random mutants (bit flips, cuts,
// inserted and removed bytes, 1/2/4/8-byte windows in either byte order set
// to 0, small, huge or maximal values, random garbage), from a fixed seed so
// that a failure repeats. Each input is handed over in a heap block of
// exactly its size, so AddressSanitizer sees a read one byte past it.
//
// A reader must return (an error or a value): an exception that escapes is a
// test failure, a sanitizer report or a call that runs longer than
// hangLimit() ends the process after printing the input in hex.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "tests/support/TimeScale.h"

namespace ostrelda::robust {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The hang guard, far beyond any reader's time on one input.
inline std::chrono::milliseconds hangLimit() { return testsupport::hangGuard(); }

inline std::string hexOf(ByteView aby, size_t nMax = 4096) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < aby.size() && i < nMax; ++i) {
    s += kDigits[aby[i] >> 4];
    s += kDigits[aby[i] & 15];
  }
  if (aby.size() > nMax) s += "...";
  return s;
}

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The input under test, for the crash and hang reports. One run at a time.
class CurrentInput {
 public:
  static CurrentInput& get() {
    static CurrentInput* p = new CurrentInput();  // lives to the end: the watchdog reads it
    return *p;
  }
  void set(const char* pcWhat, ByteView aby) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_pcWhat = pcWhat;
    m_aby.assign(aby.begin(), aby.end());
    m_tStart.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  void clear() { m_tStart.store(0); }
  void report() {
    std::lock_guard<std::mutex> lock(m_mu);
    std::fprintf(stderr, "\n*** robustness input (%s, %zu bytes): %s\n", m_pcWhat, m_aby.size(),
                 hexOf(m_aby, 1 << 16).c_str());
  }

 private:
  CurrentInput() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback([] { CurrentInput::get().report(); });
#endif
    std::thread([this] { watch(); }).detach();
  }
  void watch() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto t = m_tStart.load();
      if (t == 0) continue;
      const auto tNow = std::chrono::steady_clock::now().time_since_epoch().count();
      if (std::chrono::steady_clock::duration(tNow - t) > hangLimit()) {
        std::fprintf(stderr, "\n*** a reader ran longer than %lld ms\n", static_cast<long long>(hangLimit().count()));
        report();
        std::abort();
      }
    }
  }

  std::mutex m_mu;
  const char* m_pcWhat = "";
  Bytes m_aby;
  std::atomic<std::chrono::steady_clock::rep> m_tStart{0};
};

// Calls fn with a copy of aby in a heap block of exactly its size; an
// exception that escapes fn is a failure naming the input.
template <class Fn>
void feed(const char* pcWhat, ByteView aby, Fn&& fn) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[aby.size()]);
  if (!aby.empty()) std::memcpy(block.get(), aby.data(), aby.size());
  CurrentInput::get().set(pcWhat, aby);
  try {
    fn(ByteView(block.get(), aby.size()));
  } catch (const std::exception& e) {
    ADD_FAILURE() << pcWhat << ": exception escaped (" << e.what() << ") for input " << hexOf(aby);
  } catch (...) {
    ADD_FAILURE() << pcWhat << ": exception escaped for input " << hexOf(aby);
  }
  CurrentInput::get().clear();
}

// Every log bit of the driver (trace, debug, dump, timing): the log lines
// format outside bytes too.
inline constexpr uint64_t kEveryLogBit = 1 | 2 | 4 | 8;

// Sends standard output (where the driver logs) to /dev/null while alive.
// Test failures reported meanwhile go there too; the test still fails.
class SilencedStdout {
 public:
  SilencedStdout() {
    std::fflush(stdout);
    m_fdSaved = dup(1);
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      dup2(fd, 1);
      close(fd);
    }
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    if (m_fdSaved >= 0) {
      dup2(m_fdSaved, 1);
      close(m_fdSaved);
    }
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  int m_fdSaved = -1;
};

// Runs body(uLog) quietly with every log bit and then without logging.
template <class Body>
void withAndWithoutLogs(Body&& body) {
  {
    SilencedStdout quiet;
    body(kEveryLogBit);
  }
  body(0);
}

// A 2-, 4- or 8-byte window of a seed that may be a length or a count.
struct LengthField {
  size_t nOffset;
  unsigned nWidth;
  bool bLittle;
  uint64_t uValue;
};

inline uint64_t readField(ByteView aby, size_t nOffset, unsigned nWidth, bool bLittle) {
  uint64_t u = 0;
  for (unsigned i = 0; i < nWidth; ++i) {
    const uint64_t b = aby[nOffset + i];
    u |= bLittle ? b << (8 * i) : b << (8 * (nWidth - 1 - i));
  }
  return u;
}

// Only this many bytes at each end of a long input take part in the edges
// and in the search for length fields, so a run stays short.
inline constexpr size_t kEdgeBytes = 256;
inline bool nearAnEnd(size_t i, size_t nSize) { return i < kEdgeBytes || nSize - i <= kEdgeBytes; }

// Windows whose value is between 1 and the bytes that follow them: what a
// length or a count of the seed looks like. Text and zero runs drop out.
inline std::vector<LengthField> lengthLikeFields(ByteView aby) {
  std::vector<LengthField> a;
  for (unsigned nWidth : {2u, 4u, 8u}) {
    for (size_t i = 0; i + nWidth <= aby.size(); ++i) {
      if (!nearAnEnd(i, aby.size())) i = aby.size() - kEdgeBytes;
      for (bool bLittle : {false, true}) {
        const uint64_t u = readField(aby, i, nWidth, bLittle);
        if (u >= 1 && u <= aby.size() - i - nWidth) a.push_back({i, nWidth, bLittle, u});
      }
    }
  }
  return a;
}

// The random mutations of a valid input.
class Mutator {
 public:
  explicit Mutator(uint64_t uSeed) : m_rng(uSeed) {}

  uint64_t below(uint64_t n) { return n == 0 ? 0 : m_rng() % n; }
  bool chance(unsigned nOneIn) { return below(nOneIn) == 0; }
  uint8_t byte() { return uint8_t(m_rng()); }
  Bytes garbage(size_t nMax) {
    Bytes a(below(nMax + 1));
    for (uint8_t& b : a) b = byte();
    return a;
  }

  // A value a length field is likely to trip over.
  uint64_t interesting(unsigned nWidth) {
    const uint64_t uMax = nWidth >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * nWidth)) - 1;
    switch (below(9)) {
      case 0:
        return 0;
      case 1:
        return 1 + below(8);
      case 2:
        return uMax;
      case 3:
        return uMax - below(8);
      case 4:
        return uMax >> 1;  // the largest signed value
      case 5:
        return (uMax >> 1) + 1;  // the smallest negative one
      case 6:
        return below(300);  // around the sizes of the seeds
      case 7:
        return 0xFFFF - below(8);  // around 16-bit limits
      default:
        return m_rng() & uMax;
    }
  }

  // Writes u into nWidth bytes at nOffset (clipped to aby).
  static void put(Bytes& aby, size_t nOffset, unsigned nWidth, uint64_t u, bool bLittle) {
    for (unsigned i = 0; i < nWidth && nOffset + i < aby.size(); ++i) {
      const unsigned nShift = bLittle ? 8 * i : 8 * (nWidth - 1 - i);
      aby[nOffset + i] = uint8_t(u >> nShift);
    }
  }

  // One to four stacked mutations of aby.
  Bytes mutate(ByteView valid) {
    Bytes a(valid.begin(), valid.end());
    const unsigned nSteps = 1 + unsigned(below(4));
    for (unsigned s = 0; s < nSteps; ++s) step(a);
    return a;
  }

 private:
  void step(Bytes& a) {
    static constexpr unsigned kWidths[] = {1, 2, 4, 8};
    switch (below(10)) {
      case 0:  // bit flips
        if (!a.empty()) {
          for (unsigned n = 1 + unsigned(below(3)); n > 0; --n) a[below(a.size())] ^= uint8_t(1u << below(8));
        }
        break;
      case 1:  // cut
        a.resize(below(a.size() + 1));
        break;
      case 2: {  // insert bytes
        Bytes g = garbage(chance(4) ? 64 : 4);
        a.insert(a.begin() + long(below(a.size() + 1)), g.begin(), g.end());
        break;
      }
      case 3:  // remove bytes
        if (!a.empty()) {
          const size_t nAt = below(a.size());
          const size_t n = 1 + below(std::min<size_t>(8, a.size() - nAt));
          a.erase(a.begin() + long(nAt), a.begin() + long(nAt + n));
        }
        break;
      case 4:
      case 5:  // a field set to an interesting value, either byte order
        if (!a.empty()) {
          const unsigned nWidth = kWidths[below(4)];
          put(a, below(a.size()), nWidth, interesting(nWidth), chance(2));
        }
        break;
      case 6:  // a random byte
        if (!a.empty()) a[below(a.size())] = byte();
        break;
      case 7: {  // duplicate a slice (repeated parcels, items, values)
        if (a.empty()) break;
        const size_t nAt = below(a.size());
        const size_t n = 1 + below(std::min<size_t>(32, a.size() - nAt));
        Bytes slice(a.begin() + long(nAt), a.begin() + long(nAt + n));
        a.insert(a.begin() + long(below(a.size() + 1)), slice.begin(), slice.end());
        break;
      }
      case 8: {  // a length-like field set to an interesting value
        const std::vector<LengthField> fields = lengthLikeFields(a);
        if (fields.empty()) break;
        const LengthField& f = fields[below(fields.size())];
        put(a, f.nOffset, f.nWidth, chance(3) ? f.uValue + below(3) - 1 : interesting(f.nWidth), f.bLittle);
        break;
      }
      default:  // random garbage in place of the input
        if (chance(4)) a = garbage(96);
        break;
    }
  }

  std::mt19937_64 m_rng;
};

// nDefault random mutants, times OST_ROBUST_SCALE when it is set (a longer
// local run; the default keeps the whole test near 10 s under the sanitizers).
// OST_ROBUST_SEED, when set, changes every random sequence (an exploring
// run); the default is 0, so that a failure repeats.
inline uint64_t seedOffset() {
  const char* pc = std::getenv("OST_ROBUST_SEED");
  return pc != nullptr ? std::strtoull(pc, nullptr, 10) : 0;
}

inline size_t iterations(size_t nDefault) {
  const char* pc = std::getenv("OST_ROBUST_SCALE");
  const long n = pc != nullptr ? std::atol(pc) : 1;
  return nDefault * size_t(n > 0 ? n : 1);
}

// How much of a sweep to run: the edges (each seed, its prefixes, each of
// its bytes set to 0x00 and 0xFF, each of its length-like fields set to
// boundary values) and nRandom random mutants.
struct Budget {
  size_t nRandom;
  bool bEdges = true;
};

// With logging on, every call formats its log lines too: a tenth of the
// random mutants and no edges.
inline Budget budget(uint64_t uLog, size_t nRandom) {
  return uLog != 0 ? Budget{nRandom / 10, false} : Budget{nRandom};
}

// The sweep of one reader over its valid seeds; the random mutants start
// from randomly chosen seeds.
template <class Fn>
void sweep(const char* pcWhat, const std::vector<Bytes>& aSeeds, Budget b, uint64_t uSeed, Fn&& fn) {
  static constexpr uint8_t kByteValues[] = {0x00, 0xFF};
  auto positions = [](size_t nSize) {
    std::vector<size_t> a;
    for (size_t i = 0; i < nSize; ++i) {
      if (nearAnEnd(i, nSize)) a.push_back(i);
    }
    return a;
  };
  for (const Bytes& seed : b.bEdges ? aSeeds : std::vector<Bytes>()) {
    feed(pcWhat, seed, fn);
    for (size_t n : positions(seed.size())) feed(pcWhat, ByteView(seed).first(n), fn);
    Bytes a = seed;
    for (size_t i : positions(a.size())) {
      const uint8_t byKeep = a[i];
      for (uint8_t by : kByteValues) {
        if (by == byKeep) continue;
        a[i] = by;
        feed(pcWhat, a, fn);
      }
      a[i] = byKeep;
    }
    // Each length-like field: zero, one more than it was, and all ones.
    for (const LengthField& f : lengthLikeFields(seed)) {
      for (uint64_t u : {uint64_t(0), f.uValue + 1, ~uint64_t(0)}) {
        Mutator::put(a, f.nOffset, f.nWidth, u, f.bLittle);
        feed(pcWhat, a, fn);
      }
      Mutator::put(a, f.nOffset, f.nWidth, f.uValue, f.bLittle);
    }
  }
  Mutator m(uSeed ^ seedOffset());
  const size_t nRandom = iterations(b.nRandom);
  for (size_t i = 0; i < nRandom && !aSeeds.empty(); ++i) {
    const Bytes a = m.mutate(aSeeds[m.below(aSeeds.size())]);
    feed(pcWhat, a, fn);
  }
}

}  // namespace ostrelda::robust
