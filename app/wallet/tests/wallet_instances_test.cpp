// Several program instances on one data folder: real qm-invoke processes
// started at the same moment, each creating or importing a wallet.
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wallet_test_support.hpp"

namespace {

using namespace wallet_test;

// check_round compares this text with a loser's whole output as a quoted JSON string plus a
// newline, so any change of wording in the program fails the test.
constexpr const char* kExists = "Wallet already exists. Remove it before creating or importing another.";
constexpr const char* kPhrase = "test test test test test test test test test test test junk";
constexpr const char* kHardhatKey = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// All three variables point into the round's own folder, so its processes meet in one data folder
// while no round sees files of another.
Env env_for(const TempData& data) {
  return {{"XDG_DATA_HOME", data.root().string()},
          {"XDG_CONFIG_HOME", (data.root() / "config").string()},
          {"HOME", data.root().string()}};
}

// The command and argument JSON of the i-th process of a round: every kind of
// writer meets every other kind over the rounds.
std::pair<std::string, shell::Json> writer(std::size_t i, int round) {
  // The index in the password lets check_round rebuild the winner's password from its position
  // alone.
  const std::string password = "password-" + std::to_string(i);
  // With four processes and three kinds, one kind appears twice per round: round 0 gives processes
  // 0 to 3 the cases 0, 1, 2, 0, and round 1 gives them 1, 2, 0, 1.
  switch ((i + static_cast<std::size_t>(round)) % 3) {
    case 0: return {"wallet_create", {{"password", password}}};
    case 1: return {"wallet_import_mnemonic", {{"mnemonic", kPhrase}, {"password", password}}};
    default: return {"wallet_import_private_key", {{"privateKey", kHardhatKey}, {"password", password}}};
  }
}

// Everything wrong with one round, as text ("" when the round was sound).
std::string check_round(const TempData& data, int round) {
  constexpr std::size_t kProcesses = 4;
  // Sized before the threads start and never grown, so each thread can write its own slot without
  // a lock.
  std::vector<qm_test::ProgramResult> results(kProcesses);
  std::latch start(kProcesses);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kProcesses; ++i)
    threads.emplace_back([&, i] {
      // The arguments are built before the latch, which leaves only the launch itself after it and
      // keeps the starts close together.
      const auto [command, args] = writer(i, round);
      start.arrive_and_wait();
      results[i] = qm_test::run_harness({command, args.dump()}, "", env_for(data));
    });
  // The results may be read only after every join; the threads also hold references to locals of
  // this function.
  for (auto& t : threads) t.join();

  std::string problems;
  std::optional<std::size_t> winner;
  std::string winner_address;
  for (std::size_t i = 0; i < kProcesses; ++i) {
    const auto& r = results[i];
    if (r.status == 0) {
      // A second success is noted but still replaces the winner, so the checks below then use the
      // successful process with the highest index.
      if (winner) problems += "two successes; ";
      winner = i;
      // With exceptions switched off, broken output parses to a discarded value that is not an
      // object. The address then stays empty and the comparisons below report the mismatch.
      const auto answer = shell::Json::parse(r.out, nullptr, false);
      if (answer.is_object() && answer.contains("address")) winner_address = answer["address"];
    } else if (r.status != 1 || r.out != shell::Json(kExists).dump() + "\n") {
      problems += "process " + std::to_string(i) + " answered " + r.out + " (exit " + std::to_string(r.status) + "); ";
    }
  }
  // Without a winner there is no password to try, so the store checks are left out.
  if (!winner) return problems + "no success";

  const auto store_text = read_text(data.store());
  if (!shell::Json::accept(store_text)) problems += "store is not valid JSON; ";
  if (mode_of(data.store()) != 0600u) problems += "store mode is not 0600; ";
  // Nobody overwrote the winner's store, so no copy of an earlier one exists.
  if (fs::exists(data.app_dir() / "wallet.enc.json.bak")) problems += "a store was overwritten; ";
  for (const auto& e : fs::directory_iterator(data.app_dir()))
    if (e.path().filename().string().find(".tmp") != std::string::npos)
      problems += "temporary file left: " + e.path().filename().string() + "; ";

  // A fresh instance reads the winner's wallet and opens it with its password.
  const std::string script =
      R"({"cmd":"wallet_status"})"
      "\n" +
      shell::Json{{"cmd", "wallet_unlock"}, {"args", {{"password", "password-" + std::to_string(*winner)}}}}.dump() +
      "\n";
  // The status is asked before the unlock, so its address has to come without the password.
  const auto after = qm_test::run_harness({"--script"}, script, env_for(data));
  std::istringstream lines(after.out);
  std::string status_line, unlock_line;
  std::getline(lines, status_line);
  std::getline(lines, unlock_line);
  const auto status = shell::Json::parse(status_line, nullptr, false);
  const auto unlock = shell::Json::parse(unlock_line, nullptr, false);
  if (!status.is_object() || status["ok"]["exists"] != true || status["ok"]["address"] != winner_address)
    problems += "status answered " + status_line + "; ";
  if (!unlock.is_object() || !unlock.contains("ok") || unlock["ok"]["address"] != winner_address)
    problems += "unlock with the winner's password answered " + unlock_line + "; ";
  return problems;
}

TEST(WalletInstances, ConcurrentCreatesAndImportsInOneFolderMakeExactlyOneWallet) {
  constexpr int kRounds = 60;
  // Bad rounds are collected instead of stopping at the first, so the report shows how often the
  // race goes wrong.
  std::vector<std::string> bad;
  for (int round = 0; round < kRounds; ++round) {
    TempData data;
    if (auto problems = check_round(data, round); !problems.empty())
      bad.push_back("round " + std::to_string(round) + ": " + problems);
  }
  std::string report;
  for (const auto& b : bad) report += b + "\n";
  EXPECT_TRUE(bad.empty()) << bad.size() << " of " << kRounds << " rounds went wrong:\n" << report;
}

}  // namespace
