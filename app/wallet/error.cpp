/*
 * Turns wallet and JSON-RPC errors into the one string the page receives. An error object from a
 * node is read leniently by rpc_error_from_object, becomes an Rpc error, and is written out as
 * marker plus JSON when string_form is called.
 */
#include "wallet/error.hpp"

#include <limits>

namespace wallet {

WalletError WalletError::rpc(std::int64_t code, std::string message, std::optional<nlohmann::json> data) {
  WalletError e(Kind::Rpc, std::move(message));
  e.code_ = code;
  e.data_ = std::move(data);
  return e;
}

std::string WalletError::string_form() const {
  // Only Rpc errors carry a code and data, so the other kinds go out as bare text without the
  // marker.
  if (kind_ != Kind::Rpc) return text_;
  return format_rpc_invoke_error(code_, text_, data_);
}

WalletError rpc_error_from_object(const nlohmann::json& error) {
  std::string message = "RPC error";
  std::int64_t code = -32000;
  std::optional<nlohmann::json> data;
  if (error.is_object()) {
    if (auto it = error.find("message"); it != error.end() && it->is_string()) message = it->get<std::string>();
    if (auto it = error.find("code"); it != error.end()) {
      // nlohmann's is_number_integer is also true for unsigned values, so the second test keeps
      // those for the range-checked branch, where a code above the int64 maximum leaves -32000 in
      // place.
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        code = it->get<std::int64_t>();
      } else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        code = static_cast<std::int64_t>(it->get<std::uint64_t>());
      }
    }
    if (auto it = error.find("data"); it != error.end()) data = *it;
  }
  return WalletError::rpc(code, std::move(message), std::move(data));
}

WalletError rpc_error_from_object(const shell::Json& error) { return rpc_error_from_object(nlohmann::json(error)); }

std::string format_rpc_invoke_error(std::int64_t code, const std::string& message,
                                    const std::optional<nlohmann::json>& data) {
  // A plain json object sorts its members by key: code, data, message; objects
  // inside data come out sorted the same way.
  nlohmann::json obj = nlohmann::json::object();
  obj["code"] = code;
  // Absent data is written as null, so the object has the same three members either way.
  obj["data"] = data ? *data : nlohmann::json(nullptr);
  obj["message"] = message;
  // The replace handler substitutes invalid UTF-8 in the message or data; the default handler
  // would throw while the error is being reported.
  return std::string(kRpcErrorMarker) + obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace wallet
