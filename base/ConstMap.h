// A small read-only map built at compile time.
//
// ConstMap holds N key/value pairs sorted by key and answers find, contains
// and count by binary search, with std::map-like iteration (entries have
// `first` and `second`; find returns end() when the key is absent). It lives
// in read-only data, needs no start-up and may be read from any thread.
// makeConstMap (compile time only) sorts its input and refuses duplicate keys.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace ostrelda {

template <class K, class V, std::size_t N>
struct ConstMap {
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using const_iterator = const value_type*;

  std::array<value_type, N> m_a{};  // sorted by key, keys distinct

  constexpr const_iterator begin() const noexcept { return m_a.data(); }
  constexpr const_iterator end() const noexcept { return m_a.data() + N; }
  constexpr std::size_t size() const noexcept { return N; }
  constexpr bool empty() const noexcept { return N == 0; }

  constexpr const_iterator find(const K& k) const noexcept {
    const_iterator it = std::lower_bound(begin(), end(), k, [](const value_type& e, const K& key) { return e.first < key; });
    return (it != end() && !(k < it->first)) ? it : end();
  }
  constexpr bool contains(const K& k) const noexcept { return find(k) != end(); }
  constexpr std::size_t count(const K& k) const noexcept { return contains(k) ? 1 : 0; }
};

// Sorts the pairs by key at compile time; a duplicate key does not compile.
template <class K, class V, std::size_t N>
consteval ConstMap<K, V, N> makeConstMap(std::array<std::pair<K, V>, N> a) {
  std::sort(a.begin(), a.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (std::size_t i = 1; i < N; ++i) {
    if (!(a[i - 1].first < a[i].first)) throw "duplicate key in ConstMap";  // ends constant evaluation: a compile error
  }
  return ConstMap<K, V, N>{a};
}

}  // namespace ostrelda
