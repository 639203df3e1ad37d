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
  const fs::path in = data.root() / "in.txt", out = data.root() / "out.txt";
  write_text(in, input);
  const std::string bin = std::string(QM_BIN_DIR) + "/qm-invoke";
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", data.root().c_str(), 1);
    setenv("XDG_DATA_HOME", data.root().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (data.root() / "config").c_str(), 1);
    if (!freopen(in.c_str(), "rb", stdin) || !freopen(out.c_str(), "wb", stdout)) _exit(126);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::vector<shell::Json> lines;
  std::istringstream text(read_text(out));
  for (std::string line; std::getline(text, line);) lines.push_back(shell::Json::parse(line));
  return lines;
}

TEST(WalletInvoke, CreateLockUnlockThroughTheCommandTable) {
  TempData data;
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
  ASSERT_EQ(r.size(), 18u);
  EXPECT_EQ(r[0].dump(),
            R"({"ok":{"exists":false,"unlocked":false,"address":null,"chainId":421614,"confirmSignatures":false,)"
            R"("autoSendRewards":true}})");
  ASSERT_TRUE(r[1].contains("ok")) << r[1].dump();
  const std::string address = r[1]["ok"]["address"];
  const std::string phrase = r[1]["ok"]["mnemonic"];
  EXPECT_EQ(r[2].dump(), R"({"ok":null})");
  EXPECT_EQ(r[3].dump(), R"({"err":"wrong password or corrupt wallet store"})");
  EXPECT_EQ(r[4]["ok"]["unlocked"], false);
  EXPECT_EQ(r[4]["ok"]["address"], address);
  EXPECT_EQ(r[5].dump(), R"({"ok":{"address":")" + address + R"("}})");
  EXPECT_EQ(r[6]["ok"]["unlocked"], true);
  EXPECT_EQ(r[7].dump(), R"({"err":"Password must be at least 8 characters"})");
  EXPECT_EQ(r[8]["err"], "invalid mnemonic: invalid word count 2 (12, 15, 18, 21 or 24)");
  EXPECT_EQ(r[9].dump(), R"({"err":"chainId must be non-zero"})");
  EXPECT_EQ(r[10].dump(), R"({"ok":null})");
  EXPECT_EQ(r[11].dump(), R"({"ok":false})");
  EXPECT_EQ(r[12].dump(), R"({"ok":true})");
  EXPECT_EQ(r[13]["ok"], phrase);
  EXPECT_EQ(std::string(r[14]["ok"]).size(), 66u);
  // A mistyped argument is the shell's refusal, before the command runs.
  ASSERT_TRUE(r[15].contains("err"));
  EXPECT_NE(r[15]["err"], "wrong password or corrupt wallet store");
  EXPECT_EQ(r[16].dump(), R"({"ok":null})");
  EXPECT_EQ(r[17].dump(),
            R"({"ok":{"exists":false,"unlocked":false,"address":null,"chainId":1,"confirmSignatures":true,)"
            R"("autoSendRewards":false}})");

  // The next run starts locked or without a wallet, with the stored preferences.
  EXPECT_TRUE(fs::exists(data.app_dir() / "wallet-prefs.json"));
  EXPECT_FALSE(fs::exists(data.store()));
  int code = -1;
  const auto next = invoke(data, {"wallet_status", "{}"}, "", &code);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].dump(),
            R"({"exists":false,"unlocked":false,"address":null,"chainId":421614,"confirmSignatures":true,)"
            R"("autoSendRewards":false})");
  const auto failed = invoke(data, {"wallet_export_mnemonic", R"({"password":"password1"})"}, "", &code);
  EXPECT_EQ(code, 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], "No wallet found");
}

}  // namespace
