// The preview protocol's messages and its parsers that need no std::expected,
// so that the fuzz build (clang 14, which cannot use libstdc++'s expected) can
// compile them. Everyone else includes preview/protocol.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace preview {

// Why a host will not stream. Written as the JSON strings "unavailable",
// "busy" and "bad-request".
enum class Refusal { Unavailable, Busy, BadRequest };

[[nodiscard]] std::string_view refusal_text(Refusal r);

// One offered file of an answer.
struct FileEntry {
  std::string name;  // relative path, "/"-separated, 1 to 255 bytes of UTF-8
  std::uint64_t duration_ms = 0;

  bool operator==(const FileEntry&) const = default;
};

struct Request {
  std::uint32_t v = 1;
  std::string hash;
  std::uint32_t file = 0;
  std::uint64_t start_ms = 0;

  // Compact JSON object plus "\n".
  [[nodiscard]] std::string to_line() const;

  bool operator==(const Request&) const = default;
};

struct Answer {
  std::uint32_t v = 1;
  std::optional<Refusal> refusal;
  std::vector<FileEntry> files;
  std::optional<std::uint32_t> file;
  std::optional<std::uint64_t> start_ms;

  // Compact JSON object plus "\n"; `files` is left out when empty.
  [[nodiscard]] std::string to_line() const;

  bool operator==(const Answer&) const = default;
};

namespace protocol {

// Limits of the connection layout.
inline constexpr std::size_t kPeerLineLimit = 128;
inline constexpr std::size_t kRequestLineLimit = 1024;
inline constexpr std::size_t kAnswerLineLimit = 262144;
inline constexpr std::size_t kMaxFiles = 500;
inline constexpr std::size_t kMaxNameBytes = 255;

// "0x" plus 64 hex digits, not all zero; trimmed and lower-cased. None when
// the text is not a content hash.
[[nodiscard]] std::optional<std::string> normalize_hash(std::string_view text);

// The request line without its line end. None for anything that is not a
// version-1 request with a valid content hash; the hash comes back normalized.
[[nodiscard]] std::optional<Request> parse_request(std::string_view line);

// The answer line (without "\n") read as JSON into `out`; false with the
// reader's text in `error` when it cannot be read.
[[nodiscard]] bool read_answer_json(std::string_view line, Answer& out, std::string& error);

// The peer identifier line (the IPFS node's first line on a connection)
// without its line end: trimmed, 1 to 100 ASCII letters and digits. None otherwise.
[[nodiscard]] std::optional<std::string> valid_peer_id(std::string_view line);

}  // namespace protocol

}  // namespace preview
