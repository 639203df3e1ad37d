#pragma once
// Reaching a providing peer through the local IPFS node: a direct connection
// (relay-only is refused), a forwarded local port to the peer's preview
// protocol, and the request/answer exchange on that port.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "preview/io.hpp"
#include "preview/protocol_types.hpp"
#include "previews/search.hpp"

namespace preview_listen::forward {

using search::Provider;

using preview_node::kProtocol;

// True when the address goes through a relay.
[[nodiscard]] bool is_relay(std::string_view addr);

// Whether the node's "swarm/peers" answer shows a non-relay connection to the peer.
[[nodiscard]] bool has_direct_conn(const search::Json& answer, std::string_view peer);

// The peer's non-relay addresses in the node's "routing/findpeer" answer.
[[nodiscard]] std::vector<std::string> parse_findpeer(std::string_view text, std::string_view peer);

// Makes the node connect to the peer directly: its known non-relay addresses
// (or the node's find-peer answer when it has none), each tried within what
// is left of `budget`; then the node's peer list decides. A set cancel flag
// cuts the node calls short.
[[nodiscard]] std::expected<void, std::string> dial_direct(const Provider& provider,
                                                           std::chrono::milliseconds budget = std::chrono::seconds(10),
                                                           const search::Cancel& cancel = {});

// A free TCP port on 127.0.0.1, or "port: {}".
[[nodiscard]] std::expected<std::uint16_t, std::string> free_port();

// "/ip4/127.0.0.1/tcp/{port}"
[[nodiscard]] std::string listen_address(std::uint16_t port);

// One open forward of the node from a local port to a peer's preview
// protocol; dropping it closes the forward in the background.
class Forward {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Forward>, std::string> open(std::string_view peer,
                                                                                 search::Spawn background);
  ~Forward();
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  Forward(std::uint16_t port, search::Spawn background) : port_(port), background_(std::move(background)) {}
  std::uint16_t port_;
  search::Spawn background_;
};

// Reads a socket it does not own, waiting per read at most the socket's
// receive time-out (SO_RCVTIMEO, read at each call so a later change applies)
// and giving up at once when `stopped` says so: a silent peer cannot hold a
// stopping session for the whole time-out.
class SocketReader final : public preview::io::ByteReader {
 public:
  SocketReader(int fd, std::function<bool()> stopped) : fd_(fd), stopped_(std::move(stopped)) {}
  [[nodiscard]] std::expected<std::size_t, preview::io::Error> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
  std::function<bool()> stopped_;
};

// The connection to a forwarded port after the answer line: the socket and
// the buffered reader that holds whatever arrived after that line.
struct Connection {
  base::file::Fd socket;
  std::unique_ptr<SocketReader> raw;
  std::unique_ptr<preview::io::BufReader> reader;
};

struct Asked {
  std::unique_ptr<Connection> connection;
  preview::Answer answer;
};

// Connects to 127.0.0.1:port (10 s), sends the request line and reads the
// checked answer (10 s read time-out). Errors: "stream: {}", "request: {}",
// "answer: {}"; the connection is closed on every failure.
[[nodiscard]] std::expected<Asked, std::string> ask(std::uint16_t port, const std::string& content_hash,
                                                    std::uint32_t file, std::uint64_t start_ms,
                                                    const std::function<bool()>& stopped);

}  // namespace preview_listen::forward
