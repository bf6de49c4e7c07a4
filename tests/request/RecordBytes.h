// Byte builders for tests of descriptions and records: big-endian fields,
// VARCHAR fields and parcels written out by hand, independently of the
// library's own writers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace ostrelda::testbytes {

using Bytes = std::vector<uint8_t>;

struct B {
  Bytes v;
  B& u8(uint64_t x) {
    v.push_back(uint8_t(x));
    return *this;
  }
  B& u16(uint64_t x) { return u8(x >> 8).u8(x); }
  B& u32(uint64_t x) { return u16(x >> 16).u16(x); }
  B& u64(uint64_t x) { return u32(x >> 32).u32(x); }
  B& raw(std::initializer_list<uint8_t> l) {
    v.insert(v.end(), l.begin(), l.end());
    return *this;
  }
  B& text(std::string_view s) {
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  B& bytes(const Bytes& b) {
    v.insert(v.end(), b.begin(), b.end());
    return *this;
  }
  B& varchar(std::string_view s) { return u16(s.size()).text(s); }
  B& flag(bool b) { return u8(b ? 'Y' : 'N'); }
};

// A parcel with the 4-byte header.
inline Bytes parcel(uint16_t uFlavor, const Bytes& body) {
  return B().u16(uFlavor).u16(body.size() + 4).bytes(body).v;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

}  // namespace ostrelda::testbytes
