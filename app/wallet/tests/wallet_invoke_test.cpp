// The wallet commands through the real command table, driven by qm-invoke in
// a child process with its folders in a temporary XDG_DATA_HOME.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "wallet_test_support.hpp"

namespace {

using namespace wallet_test;

// Runs qm-invoke with args and input on stdin; answers one line each.
std::vector<shell::Json> invoke(const TempData& data, const std::vector<std::string>& args, const std::string& input,
                                int* exit_code = nullptr) {
  // Both files are reused by later calls on the same folder; opening the output with "wb" empties
  // it, so no old answers remain.
  const fs::path in = data.root() / "in.txt", out = data.root() / "out.txt";
  write_text(in, input);
  const std::string bin = std::string(QM_BIN_DIR) + "/qm-invoke";
  const pid_t pid = fork();
  // The child leaves by _exit on failure, so it neither runs the test program's exit handlers nor
  // flushes output buffers copied from the parent.
  if (pid == 0) {
    setenv("HOME", data.root().c_str(), 1);
    setenv("XDG_DATA_HOME", data.root().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (data.root() / "config").c_str(), 1);
    // Exit code 126 means that a redirection failed and 127 below that the program could not be
    // started, which keeps both apart from the command's own codes 0 and 1.
    if (!freopen(in.c_str(), "rb", stdin) || !freopen(out.c_str(), "wb", stdout)) _exit(126);
    // execv wants a null-terminated array of non-const pointers. They point into bin and args,
    // which stay alive until the program is replaced.
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  // Waiting first makes sure that the output file is complete before it is read.
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and is reported as -1.
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::vector<shell::Json> lines;
  std::istringstream text(read_text(out));
  // A line that is not JSON throws here and so fails the calling test.
  for (std::string line; std::getline(text, line);) lines.push_back(shell::Json::parse(line));
  return lines;
}

TEST(WalletInvoke, CreateLockUnlockThroughTheCommandTable) {
  TempData data;
  // One process runs all the lines, so state carries over from each command to the next. The
  // answer to line n of the script, counted from 0, is r[n].
  const std::string script = R"({"cmd":"wallet_status"}
{"cmd":"wallet_create","args":{"password":"password1"}}
{"cmd":"wallet_lock"}
{"cmd":"wallet_unlock","args":{"password":"password2"}}
{"cmd":"wallet_status"}
{"cmd":"wallet_unlock","args":{"password":"password1"}}
{"cmd":"wallet_status"}
{"cmd":"wallet_create","args":{"password":"short"}}
{"cmd":"wallet_import_mnemonic","args":{"mnemonic":"test test","password":"password1"}}
{"cmd":"wallet_configure","args":{"chainId":0,"rpcUrls":["https://a.example"]}}
{"cmd":"wallet_configure","args":{"chainId":1,"rpcUrls":["https://a.example"]}}
{"cmd":"wallet_set_auto_send_rewards","args":{"enabled":false}}
{"cmd":"wallet_set_confirm_signatures","args":{"enabled":true}}
{"cmd":"wallet_export_mnemonic","args":{"password":"password1"}}
{"cmd":"wallet_export_private_key","args":{"password":"password1"}}
{"cmd":"wallet_unlock","args":{"password":5}}
{"cmd":"wallet_remove","args":{"password":"password1"}}
{"cmd":"wallet_status"}
)";
  const auto r = invoke(data, {"--script"}, script);
  // The test has to stop here on a wrong count, because the checks below index up to r[17].
  ASSERT_EQ(r.size(), 18u);
  // Comparing the dumped text fixes the order of the members as well as their values.
  EXPECT_EQ(r[0].dump(),
            R"({"ok":{"exists":false,"unlocked":false,"address":null,"chainId":421614,"confirmSignatures":false,)"
            R"("autoSendRewards":true}})");
  ASSERT_TRUE(r[1].contains("ok")) << r[1].dump();
  const std::string address = r[1]["ok"]["address"];
  const std::string phrase = r[1]["ok"]["mnemonic"];
  EXPECT_EQ(r[2].dump(), R"({"ok":null})");
  EXPECT_EQ(r[3].dump(), R"({"err":"wrong password or corrupt wallet store"})");
  // The refused unlock left the wallet locked, yet the address is still reported: it needs no
  // password.
  EXPECT_EQ(r[4]["ok"]["unlocked"], false);
  EXPECT_EQ(r[4]["ok"]["address"], address);
  EXPECT_EQ(r[5].dump(), R"({"ok":{"address":")" + address + R"("}})");
  EXPECT_EQ(r[6]["ok"]["unlocked"], true);
  // A wallet exists at this point, so this answer also shows that the password's length is refused
  // ahead of the existing wallet. The short mnemonic in the next answer behaves likewise.
  EXPECT_EQ(r[7].dump(), R"({"err":"Password must be at least 8 characters"})");
  EXPECT_EQ(r[8]["err"], "invalid mnemonic: invalid word count 2 (12, 15, 18, 21 or 24)");
  EXPECT_EQ(r[9].dump(), R"({"err":"chainId must be non-zero"})");
  EXPECT_EQ(r[10].dump(), R"({"ok":null})");
  // The two setters answer with the value now in force, first false and then true.
  EXPECT_EQ(r[11].dump(), R"({"ok":false})");
  EXPECT_EQ(r[12].dump(), R"({"ok":true})");
  // The export must give back the very phrase that the create command answered.
  EXPECT_EQ(r[13]["ok"], phrase);
  // 66 characters are "0x" and 64 hex digits, that is 32 bytes.
  EXPECT_EQ(std::string(r[14]["ok"]).size(), 66u);
  // A mistyped argument is the shell's refusal, before the command runs.
  ASSERT_TRUE(r[15].contains("err"));
  EXPECT_NE(r[15]["err"], "wrong password or corrupt wallet store");
  EXPECT_EQ(r[16].dump(), R"({"ok":null})");
  // The removed wallet's preferences went with it.
  EXPECT_EQ(r[17].dump(),
            R"({"ok":{"exists":false,"unlocked":false,"address":null,"chainId":1,"confirmSignatures":false,)"
            R"("autoSendRewards":true}})");

  // The next run starts without a wallet, with the stored (default) preferences.
  EXPECT_TRUE(fs::exists(data.app_dir() / "wallet-prefs.json"));
  EXPECT_FALSE(fs::exists(data.store()));
  int code = -1;
  // With a command name instead of --script, the program prints the bare answer without an ok or
  // err wrapper, and the exit code alone tells success (0) from refusal (1).
  const auto next = invoke(data, {"wallet_status", "{}"}, "", &code);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].dump(),
            R"({"exists":false,"unlocked":false,"address":null,"chainId":421614,"confirmSignatures":false,)"
            R"("autoSendRewards":true})");
  const auto failed = invoke(data, {"wallet_export_mnemonic", R"({"password":"password1"})"}, "", &code);
  EXPECT_EQ(code, 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], "No wallet found");
}

// The provider's answers and error forms as the page receives them.
TEST(WalletInvoke, ProviderAnswersThroughTheCommandTable) {
  TempData data;
  const std::string script = R"({"cmd":"wallet_provider_request","args":{"method":"eth_chainId","params":null}}
{"cmd":"wallet_provider_request","args":{"method":"eth_accounts","params":[]}}
{"cmd":"wallet_provider_request","args":{"method":"eth_requestAccounts","params":[]}}
{"cmd":"wallet_provider_request","args":{"method":"personal_sign","params":["hello"]}}
{"cmd":"wallet_provider_request","args":{"method":"eth_sendRawTransaction","params":["0x00"]}}
{"cmd":"wallet_provider_request","args":{"method":"wallet_switchEthereumChain","params":[{"chainId":"0x1"}]}}
{"cmd":"wallet_provider_request","args":{"method":"eth_chainId"}}
{"cmd":"wallet_import_private_key","args":{"privateKey":"0x41722a621b64a7d76e3b1e1648d6c78fd7457b50260fd9d158f37c8ffd9ebfb4","password":"password1"}}
{"cmd":"wallet_provider_request","args":{"method":"eth_accounts","params":null}}
{"cmd":"wallet_provider_request","args":{"method":"personal_sign","params":["0x123"]}}
{"cmd":"wallet_provider_request","args":{"method":"eth_sendTransaction","params":[{"to":"0x12"}]}}
)";
  const auto r = invoke(data, {"--script"}, script);
  ASSERT_EQ(r.size(), 11u);
  // 0x66eee is 421614, the default chain that wallet_status reports in decimal.
  EXPECT_EQ(r[0].dump(), R"({"ok":"0x66eee"})");
  // Without an unlocked wallet, eth_accounts succeeds with an empty list, whereas
  // eth_requestAccounts in the next answer is refused.
  EXPECT_EQ(r[1].dump(), R"({"ok":[]})");
  EXPECT_EQ(r[2].dump(), R"({"err":"Wallet is locked. Unlock it first."})");
  EXPECT_EQ(r[3].dump(), R"({"err":"Wallet is locked"})");
  // An error with a code travels inside the err string as a prefix followed by JSON text; -32601
  // is the JSON-RPC code for an unknown method. The plain errors around it carry no prefix.
  EXPECT_EQ(r[4]["err"],
            R"(__qm_rpc_error__{"code":-32601,"data":null,"message":"Unsupported method: eth_sendRawTransaction"})");
  // Chain 0x1 is a well-formed request, refused because it differs from the configured chain.
  EXPECT_EQ(r[5].dump(), R"({"err":"This wallet only supports chain 0x66eee (configured target)."})");
  ASSERT_TRUE(r[6].contains("err"));  // params is required (null is a value, absence is not)
  EXPECT_NE(std::string(r[6]["err"]).find("params"), std::string::npos);
  // The import's own answer r[7] is not checked; this address shows that it worked and left the
  // wallet unlocked.
  EXPECT_EQ(r[8].dump(), R"({"ok":["0x2c7536E3605D9C16a7a3D7b1898e529396a65c23"]})");
  // The 0x prefix makes the message count as hex, and 123 has three digits, so it cannot form
  // whole bytes.
  EXPECT_EQ(r[9].dump(), R"({"err":"Odd number of digits"})");
  EXPECT_EQ(r[10].dump(), R"({"err":"invalid to: expected 40 hex digits, got 2"})");
}

}  // namespace
