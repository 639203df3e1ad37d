// The wallet error and the string the page receives for it.
#include <gtest/gtest.h>

#include "wallet/error.hpp"

namespace {

using nlohmann::json;
using wallet::WalletError;

// Each case parses one endpoint error object and checks kind, code, text and string form. A member
// with the wrong type falls back on its own without spoiling the others: a string code such as "3"
// becomes -32000 while the data beside it is still kept.
TEST(WalletError, RpcObjectReading) {
  const struct {
    const char* object;
    // Only a JSON integer that fits in a signed 64-bit value is kept. 9223372036854775807 passes
    // through, while 9223372036854775808 and the float 4.0 both become -32000.
    std::int64_t code;
    // The default text replaces a missing or non-string message only; an empty string is a valid
    // message and stays empty.
    const char* message;
    const char* string_form;
  } cases[] = {
      {R"({"code":4.0,"message":7})", -32000, "RPC error",
       R"(__qm_rpc_error__{"code":-32000,"data":null,"message":"RPC error"})"},
      {R"({"code":18446744073709551615,"message":"m"})", -32000, "m",
       R"(__qm_rpc_error__{"code":-32000,"data":null,"message":"m"})"},
      {R"({"code":9223372036854775807,"message":""})", 9223372036854775807, "",
       R"(__qm_rpc_error__{"code":9223372036854775807,"data":null,"message":""})"},
      {R"({"code":9223372036854775808,"message":"x"})", -32000, "x",
       R"(__qm_rpc_error__{"code":-32000,"data":null,"message":"x"})"},
      {R"({"code":-32005,"message":"limit","data":null})", -32005, "limit",
       R"(__qm_rpc_error__{"code":-32005,"data":null,"message":"limit"})"},
      {R"({"code":-32005,"message":"limit"})", -32005, "limit",
       R"(__qm_rpc_error__{"code":-32005,"data":null,"message":"limit"})"},
      {R"({"code":"3","data":{"b":1,"a":{"d":2,"c":[3]}}})", -32000, "RPC error",
       R"(__qm_rpc_error__{"code":-32000,"data":{"a":{"c":[3],"d":2},"b":1},"message":"RPC error"})"},
      {R"({"code":3,"message":"say \"no\"\nnow","data":"x"})", 3, "say \"no\"\nnow",
       R"(__qm_rpc_error__{"code":3,"data":"x","message":"say \"no\"\nnow"})"},
      {R"([1,2])", -32000, "RPC error", R"(__qm_rpc_error__{"code":-32000,"data":null,"message":"RPC error"})"},
      {R"("text")", -32000, "RPC error", R"(__qm_rpc_error__{"code":-32000,"data":null,"message":"RPC error"})"},
  };
  for (const auto& c : cases) {
    const WalletError e = wallet::rpc_error_from_object(json::parse(c.object));
    // Input that is no object at all, such as [1,2], still gives an Rpc error, with every default
    // filled in.
    EXPECT_EQ(e.kind(), WalletError::Kind::Rpc) << c.object;
    EXPECT_EQ(e.code(), c.code) << c.object;
    EXPECT_EQ(e.text(), c.message) << c.object;
    // Absent data and null data both print as null here, so the string form cannot tell them
    // apart; the has_value checks below do that.
    EXPECT_EQ(e.string_form(), c.string_form) << c.object;
  }
  // A data member that is present, even null, is kept; an absent one is not.
  EXPECT_TRUE(wallet::rpc_error_from_object(json::parse(R"({"data":null})")).data().has_value());
  EXPECT_FALSE(wallet::rpc_error_from_object(json::parse(R"({})")).data().has_value());
  // The same reading from the shell's ordered JSON sorts data members too.
  const auto from_ordered = wallet::rpc_error_from_object(shell::Json::parse(R"({"code":1,"data":{"z":1,"y":2}})"));
  EXPECT_EQ(from_ordered.string_form(), R"(__qm_rpc_error__{"code":1,"data":{"y":2,"z":1},"message":"RPC error"})");
}

// Kinds other than Rpc give their bare text, without the prefix that marks an RPC error for the
// page.
TEST(WalletError, StringFormOfOtherKinds) {
  EXPECT_EQ(wallet::err("Wallet is locked").string_form(), "Wallet is locked");
  EXPECT_EQ(wallet::err("Wallet is locked").to_json(), shell::Json("Wallet is locked"));
  EXPECT_EQ(wallet::err("Wallet is locked").to_json().dump(), "\"Wallet is locked\"");
  EXPECT_EQ(WalletError::io(std::make_error_code(std::errc::permission_denied)).string_form(), "Permission denied");
  EXPECT_EQ(WalletError::json("missing field `version`").kind(), WalletError::Kind::Json);
  const auto rpc = WalletError::rpc(-32601, "Unsupported method: x", std::nullopt);
  // The JSON form is one string holding the whole string form, not an object, so its inner quotes
  // come out escaped. The missing data is written as null.
  EXPECT_EQ(rpc.to_json().dump(),
            R"("__qm_rpc_error__{\"code\":-32601,\"data\":null,\"message\":\"Unsupported method: x\"}")");
}

}  // namespace
