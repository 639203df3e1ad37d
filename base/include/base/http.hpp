#pragma once
// The HTTP client layer over libcurl that every subsystem uses. A Client is
// cheap to share across threads: each request runs on its own easy handle.
// Redirects are never followed by libcurl itself; loopback addresses never go
// through a proxy; header values with CR, LF or NUL are refused. Only the
// headers a request names are sent besides those HTTP needs (no Accept or
// User-Agent of curl's own).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::http {

struct Error {
  enum class Kind { InvalidRequest, Connect, Timeout, Tls, Protocol, Body, Cancelled, Other };
  Kind kind = Kind::Other;
  std::string text;  // the client's own error text
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name, compared case-insensitively.
[[nodiscard]] std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// One part of a multipart/form-data body, of a known length.
struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;  // the bytes, unless `reader` streams them
  // Fills buf and returns the bytes written (0 only at the end); an error text
  // ends the request with that text.
  std::function<std::expected<std::size_t, std::string>(char* buf, std::size_t len)> reader;
  std::uint64_t size = 0;  // the declared length of a streamed part
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent as is when not empty (or when method is POST/PUT)
  // Streams the request body instead of `body`: fills buf, returns bytes written (0 = end).
  std::function<std::size_t(char* buf, std::size_t len)> body_reader;
  std::optional<std::uint64_t> body_length;  // with body_reader, when known
  // When not empty, the body is this multipart/form-data form (with its content type).
  std::vector<FormPart> form;
  std::optional<std::chrono::milliseconds> timeout;          // whole request
  std::optional<std::chrono::milliseconds> connect_timeout;  // connection only
  // Receives the answer's head before any body; returning false aborts.
  std::function<bool(long status, const Headers& headers)> on_head;
  // Streams the answer's body instead of collecting it; returning false aborts (Cancelled).
  std::function<bool(std::string_view chunk)> on_body;
  // Ignore every proxy setting of the environment (not only for loopback).
  bool no_proxy = false;
  // "host:port:address" entries pinning name resolution (CURLOPT_RESOLVE).
  std::vector<std::string> resolve;
  // "host:port:connect-host:connect-port" entries sending a host's requests to
  // another address while TLS still checks the URL's host (CURLOPT_CONNECT_TO).
  std::vector<std::string> connect_to;
  // A PEM file of certificates trusted in addition to the system's store;
  // its certificates are parsed again only when its content changes.
  std::string extra_ca_file;
  // Set from another thread to abort the transfer (Cancelled).
  std::shared_ptr<std::atomic<bool>> cancel;
  // Stop after the head (no body read); for probes.
  bool head_only = false;
};

struct Response {
  long status = 0;
  std::string reason;  // reason phrase of the status line (made valid UTF-8), or the standard one
  Headers headers;     // of the final answer, names as sent
  std::string body;    // empty when on_body streamed it
  std::string effective_url;

  // First header of that name, compared case-insensitively.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class Client {
 public:
  Client();
  ~Client();
  [[nodiscard]] std::expected<Response, Error> send(const Request& request) const;
};

// How many times this process has read trust certificates from files: the
// system's store, and extra CA files (once per content of each file). For tests.
struct TrustStoreLoads {
  std::uint64_t system = 0;
  std::uint64_t extra = 0;
};
[[nodiscard]] TrustStoreLoads trust_store_loads();

// The standard reason phrase of a status code ("" when unknown).
[[nodiscard]] std::string_view reason_phrase(long status);

// Percent-encodes a query value.
[[nodiscard]] std::string percent_encode(std::string_view value);

}  // namespace base::http
