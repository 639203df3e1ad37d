#pragma once
// Buffers for secrets (keys, seeds, phrases, passwords, derived keys): each
// wipes its memory when released, including memory a growing buffer gives up.
#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace eth {

// Allocator that wipes every block before handing it back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A fixed-size secret, wiped on destruction (copies wipe themselves too).
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};

  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { OPENSSL_cleanse(bytes.data(), N); }

  [[nodiscard]] std::uint8_t* data() { return bytes.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes.data(); }
  [[nodiscard]] static constexpr std::size_t size() { return N; }
  [[nodiscard]] std::span<const std::uint8_t, N> span() const { return bytes; }
};

// A text secret. Its characters always live in wiping heap memory: the small-
// string buffer inside std::string would not be wiped, so capacity is reserved
// past it before anything is stored.
class SecretString {
 public:
  using Str = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  SecretString() { s_.reserve(kMinCapacity); }
  explicit SecretString(std::string_view v) {
    s_.reserve(v.size() < kMinCapacity ? kMinCapacity : v.size());
    s_.assign(v.data(), v.size());
  }
  SecretString(const SecretString& o) : SecretString(o.view()) {}
  SecretString& operator=(const SecretString& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  SecretString(SecretString&& o) noexcept : SecretString(std::string_view{}) { s_.swap(o.s_); }
  SecretString& operator=(SecretString&& o) noexcept {
    s_.swap(o.s_);
    return *this;
  }
  ~SecretString() { OPENSSL_cleanse(s_.data(), s_.capacity()); }

  void assign(std::string_view v) {
    OPENSSL_cleanse(s_.data(), s_.capacity());
    s_.clear();
    append(v);
  }
  void append(std::string_view v) {
    if (s_.size() + v.size() > s_.capacity()) s_.reserve(2 * (s_.size() + v.size()));
    s_.append(v.data(), v.size());
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }

  [[nodiscard]] std::string_view view() const { return {s_.data(), s_.size()}; }
  [[nodiscard]] const char* c_str() const { return s_.c_str(); }
  [[nodiscard]] const char* data() const { return s_.data(); }
  [[nodiscard]] std::size_t size() const { return s_.size(); }
  [[nodiscard]] bool empty() const { return s_.empty(); }
  bool operator==(const SecretString& o) const { return view() == o.view(); }
  bool operator==(std::string_view o) const { return view() == o; }

 private:
  static constexpr std::size_t kMinCapacity = 64;
  Str s_;
};

[[nodiscard]] inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace eth
