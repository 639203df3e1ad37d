// ethers (Node, tools/node-tests) checks message signatures made by our layer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "wallet/eth/address.hpp"
#include "wallet/eth/bip32.hpp"
#include "wallet/eth/eip191.hpp"
#include "wallet/eth/hex.hpp"
#include "wallet/eth/wallet.hpp"

namespace {

// Runs argv as a child (no shell) and returns its standard output and exit status.
std::pair<std::string, int> run_child(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return {"", -1};
  const pid_t pid = fork();
  if (pid == 0) {
    // The pipe's write end becomes the child's standard output. Both original descriptors are then
    // closed, so descriptor 1 is the child's one remaining handle on the pipe and its exit ends
    // the stream.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent has to drop its own write end before reading: while it stays open, read would never
  // report end of file and the loop below would hang.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading to the end comes before waitpid, because a child that fills the pipe blocks until
  // someone drains it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed execvp shows up here as 127, and a child ended by a signal as -1.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(EthEthers, VerifiesOurMessageSignatures) {
  const std::filesystem::path dir = std::filesystem::path(QM_SOURCE_DIR) / "tools/node-tests";
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules/ethers")) << "run tools/setup.sh (npm ci in " << dir << ")";
  auto w = eth::LocalWallet::from_mnemonic("test test test test test test test test test test test junk", "",
                                           eth::bip32::kEthereumPath);
  ASSERT_TRUE(w.has_value());
  // Text, UTF-8 text, empty, binary bytes, and one long enough for a multi-digit length.
  const std::vector<std::string> messages = {"Hello from Quillmarsh", "gr\xc3\xbc\xc3\x9f dich \xe2\x9c\x93", "",
                                             std::string("\x00\x19\xff\x80", 4), std::string(300, 'm')};
  for (const auto& m : messages) {
    auto sig = w->sign_message(eth::as_bytes(m));
    ASSERT_TRUE(sig.has_value());
    const std::string sig_hex = "0x" + eth::to_hex(sig->to_rsv());
    // The message travels as hex because an argument cannot hold a NUL byte; the empty message
    // becomes a bare "0x".
    auto [out, rc] =
        run_child({"node", (dir / "verify-message.mjs").string(), "0x" + eth::to_hex(eth::as_bytes(m)), sig_hex});
    ASSERT_EQ(rc, 0) << out;
    const auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j.at("address"), w->checksum_address());
    EXPECT_EQ(j.at("hash"), "0x" + eth::to_hex(eth::hash_personal_message(eth::as_bytes(m))));
    // 65 bytes of r, s and v make 130 hex digits, plus two for "0x".
    EXPECT_EQ(sig_hex.size(), 132u);
  }
}

}  // namespace
