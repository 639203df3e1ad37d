/*
 * Holds the decisions of the JSON-RPC client that need no network or shared state: what is sent,
 * how a reply is read, and whether an error justifies another endpoint. read_reply turns a body
 * into a result or a typed error, and is_endpoint_fault then sorts that error by its kind, text
 * and code. Both classifiers lower-case the message and search it for fixed phrases, so the tables
 * must be written in lower case.
 */
#include "wallet/rpc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "wallet/text.hpp"

// The pure rules of the JSON-RPC module, apart from its transport: the list
// clean-up, the request body, the reply reader, the classifiers, the quantity reader.
namespace wallet::rpc {
namespace {

// Errors that come from the transaction or the call itself, so another endpoint would be expected
// to say the same. Matching is by substring: "revert" also covers "execution reverted". The array
// size must equal the number of entries, because a spare slot would be an empty phrase, which is
// found in every message.
constexpr std::array<std::string_view, 12> kDeterministic = {"revert",
                                                             "out of gas",
                                                             "insufficient funds",
                                                             "nonce too low",
                                                             "already known",
                                                             "known transaction",
                                                             "replacement transaction",
                                                             "intrinsic gas",
                                                             "gas required exceeds",
                                                             "invalid argument",
                                                             "invalid params",
                                                             "invalid sender"};

// These codes mark an endpoint fault whatever the message says, once the deterministic phrases
// have been ruled out.
constexpr std::array<std::int64_t, 8> kFaultCodes = {429, -32005, -32029, -32062, -32090, -32098, -32099, -32601};

// Texts that blame the endpoint when the code is not listed. Some are stems: "temporar" matches
// both "temporary" and "temporarily". As above, the size must match the entries, or an empty slot
// would turn every RPC error into a fault.
constexpr std::array<std::string_view, 31> kFaultPhrases = {"rate limit",
                                                            "too many requests",
                                                            "limit exceeded",
                                                            "request limit",
                                                            "block range",
                                                            "range is too",
                                                            "query returned more than",
                                                            "try again",
                                                            "temporar",
                                                            "unavailable",
                                                            "timeout",
                                                            "timed out",
                                                            "header not found",
                                                            "unknown block",
                                                            "missing trie node",
                                                            "upstream",
                                                            "backend",
                                                            "capacity",
                                                            "quota",
                                                            "api key",
                                                            "unauthorized",
                                                            "internal error",
                                                            "ranges over",
                                                            "range over",
                                                            "not supported",
                                                            "not available",
                                                            "free plan",
                                                            "current plan",
                                                            "archive",
                                                            "personal token",
                                                            "authenticate"};

// The caller must pass text that is already lower case; the comparison itself is exact.
template <std::size_t N>
bool contains_any(std::string_view lowered, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return lowered.find(p) != std::string_view::npos; });
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::string> normalize_rpc_list(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& raw : urls) {
    // The view points into raw, so the kept entry is copied out by emplace_back.
    const std::string_view url = base::text::trim(raw);
    if (!url.starts_with("https://") && !url.starts_with("http://")) continue;
    if (std::find(out.begin(), out.end(), url) != out.end()) continue;
    out.emplace_back(url);
  }
  return out;
}

std::string request_body(std::string_view method, const Json& params) {
  Json body = Json::object();
  body["id"] = 1;
  body["jsonrpc"] = "2.0";
  body["method"] = std::string(method);
  body["params"] = params;
  // Invalid UTF-8 in the parameters is written as the replacement character; the default handler
  // would throw here.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> read_reply(std::string_view body) {
  // Bounded in depth: the result is copied and written out again, both
  // recursively, so an endpoint's nesting must not reach the stack's end.
  auto parsed = shell::parse_json(body);
  if (!parsed) {
    // Excessive nesting keeps its own message. Both failures are of kind Http, so
    // is_endpoint_fault sends the call on to the next endpoint.
    if (parsed.error().kind == shell::JsonError::Kind::TooDeep)
      return std::unexpected(WalletError::http("error decoding response body: " + parsed.error().message));
    return std::unexpected(WalletError::http("error decoding response body: not JSON"));
  }
  Json& reply = *parsed;
  // Valid JSON that is not an object, such as [], reads as a null result.
  if (!reply.is_object()) return Json(nullptr);
  // The error member is looked up first, so it wins when a reply carries both.
  if (auto it = reply.find("error"); it != reply.end()) return std::unexpected(rpc_error_from_object(*it));
  if (auto it = reply.find("result"); it != reply.end()) return std::move(*it);
  return Json(nullptr);
}

bool is_deterministic(std::string_view message) { return contains_any(text::ascii_lower(message), kDeterministic); }

// Http and Json errors are always faults, and kinds other than Rpc never are. For Rpc the
// deterministic text is tested before the code: -32005 with "nonce too low" is no fault, while
// -32005 with an unlisted text is one.
bool is_endpoint_fault(const WalletError& e) {
  switch (e.kind()) {
    case WalletError::Kind::Http:
    case WalletError::Kind::Json: return true;
    case WalletError::Kind::Rpc: break;
    default: return false;
  }
  if (is_deterministic(e.text())) return false;
  if (std::find(kFaultCodes.begin(), kFaultCodes.end(), e.code()) != kFaultCodes.end()) return true;
  return contains_any(text::ascii_lower(e.text()), kFaultPhrases);
}

Result<eth::U256> normalize_hex_quantity(const Json& value) {
  // Comes before the signed branch because is_number_integer is also true for unsigned values, and
  // one from 2^63 upwards would not fit the int64 read there.
  if (value.is_number_unsigned()) return eth::U256(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::unexpected(err("invalid numeric quantity"));
    return eth::U256(static_cast<std::uint64_t>(v));
  }
  // What is left among numbers is floating point, so 1.0 is refused although it is whole.
  if (value.is_number()) return std::unexpected(err("invalid numeric quantity"));
  if (!value.is_string()) return std::unexpected(err("quantity must be hex string or number"));
  std::string_view s = value.get_ref<const std::string&>();
  // The number 10 means ten, but the string "10" means sixteen, with or without the prefix.
  if (s.starts_with("0x")) s.remove_prefix(2);
  // Positions count from after the prefix: "0x1g" reports 'g' at position 1. A second prefix fails
  // here too, on its 'x'.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (nibble(s[i]) >= 0) continue;
    const auto c = static_cast<unsigned char>(s[i]);
    // Only printable ASCII is quoted as a character. Other bytes are shown in hex, so a piece of a
    // multi-byte character cannot make the message invalid UTF-8.
    if (c >= 0x20 && c < 0x7f)
      return std::unexpected(err(fmt::format("invalid hex quantity: Invalid character '{}' at position {}", s[i], i)));
    return std::unexpected(err(fmt::format("invalid hex quantity: Invalid character 0x{:02x} at position {}", c, i)));
  }
  auto v = eth::U256::from_hex_digits(s);
  if (!v) return std::unexpected(err("invalid hex quantity: Invalid string length"));
  return *v;
}

}  // namespace wallet::rpc
