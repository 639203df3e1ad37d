#pragma once
// The wallet's one error type and the string the page receives for it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "shell/json.hpp"

namespace wallet {

class WalletError {
 public:
  enum class Kind { Message, Rpc, Io, Json, Hex, Signer, Http };

  [[nodiscard]] static WalletError message(std::string text) { return {Kind::Message, std::move(text)}; }
  [[nodiscard]] static WalletError rpc(std::int64_t code, std::string message, std::optional<nlohmann::json> data);
  [[nodiscard]] static WalletError io(std::string text) { return {Kind::Io, std::move(text)}; }
  [[nodiscard]] static WalletError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
  [[nodiscard]] static WalletError json(std::string text) { return {Kind::Json, std::move(text)}; }
  [[nodiscard]] static WalletError hex(std::string text) { return {Kind::Hex, std::move(text)}; }
  [[nodiscard]] static WalletError signer(std::string text) { return {Kind::Signer, std::move(text)}; }
  [[nodiscard]] static WalletError http(std::string text) { return {Kind::Http, std::move(text)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The display text: the message for every kind (the RPC message for Rpc).
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::int64_t code() const { return code_; }
  [[nodiscard]] const std::optional<nlohmann::json>& data() const { return data_; }

  // What the page receives: the display text, or for Rpc the marker form.
  [[nodiscard]] std::string string_form() const;
  // The string form as one JSON string, the value a failed command answers with.
  [[nodiscard]] shell::Json to_json() const { return string_form(); }

 private:
  WalletError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::int64_t code_ = 0;
  std::optional<nlohmann::json> data_;
};

// The text a failed command answers with (as one JSON string).
[[nodiscard]] inline std::string error_text(const WalletError& e) { return e.string_form(); }

template <class T>
using Result = std::expected<T, WalletError>;

[[nodiscard]] inline WalletError err(std::string_view text) { return WalletError::message(std::string(text)); }

// A WalletError::Rpc from a JSON-RPC error object; anything unusable falls back
// to code -32000 and message "RPC error".
[[nodiscard]] WalletError rpc_error_from_object(const nlohmann::json& error);
[[nodiscard]] WalletError rpc_error_from_object(const shell::Json& error);

// "__qm_rpc_error__" and the compact object {"code","data","message"}.
[[nodiscard]] std::string format_rpc_invoke_error(std::int64_t code, const std::string& message,
                                                  const std::optional<nlohmann::json>& data);

inline constexpr std::string_view kRpcErrorMarker = "__qm_rpc_error__";

}  // namespace wallet
