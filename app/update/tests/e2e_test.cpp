// The update from the page's side, through a harness built with test settings
// (downloads host "localhost", a test release key, a test CA), against a
// release site on 127.0.0.1:443 in a network namespace of its own: there the
// daemons' fixed ports are private too, so a Ceramic node that will not stop
// can be played without disturbing anything else.
#include <gtest/gtest.h>

#include "shell/json.hpp"
#include "update/download.hpp"
#include "update_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using shell::Json;

// Holds a release site on disk, an old AppImage and the key that signs the new one. SetUp writes
// the files, run plays a script of commands against the site, and the tests then read the target,
// its siblings and the marker.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test harness was built to trust e2e/ca.pem.
    fs::remove_all(e2e);
    fs::create_directories(e2e / "site");
    pki = qm_tls_test::make_test_pki(e2e);
    fs::create_directories(target.parent_path());
    qm_test::write_text(target, "#!/bin/sh\necho old\n");
    fs::permissions(target, fs::perms(0755));
    // The new release is a Python script that records its process group, pid and environment. It
    // writes to m.tmp and then renames, so a test waiting for the marker never reads half a file.
    new_file =
        "#!/usr/bin/python3\nimport json, os\njson.dump({'pgid': os.getpgrp(), 'pid': os.getpid(), "
        "'env': dict(os.environ)}, open('" +
        (dir / "m.tmp").string() + "', 'w'))\nos.rename('" + (dir / "m.tmp").string() + "', '" + marker.string() +
        "')\n";
    qm_test::write_text(e2e / "site" / "app.AppImage", new_file);
    const std::string sha = update_test::sha256_hex(new_file);
    // 4.8.0 lies above the build's 4.7.15, so the update is allowed; digest and size are taken
    // from the real bytes and signed as listed.
    const Json list = {{"version", "4.8.0"},
                       {"linux",
                        {{"url", "/downloads/app.AppImage"},
                         {"sha256", sha},
                         {"size", new_file.size()},
                         {"updateSig", key.sign(update_test::signed_text("4.8.0", sha, new_file.size()))}}}};
    qm_test::write_text(e2e / "site" / "latest.json", list.dump());
  }

  // A fresh network namespace has its loopback down, so sh brings it up before exec hands over to
  // the site program. The second "sh" fills $0, and what follows "--" is the harness command.
  qm_test::ProgramResult run(bool ceramic_alive, const std::string& script) {
    std::vector<std::string> argv = {"unshare",
                                     "-n",
                                     "sh",
                                     "-c",
                                     "ip link set lo up && exec \"$@\"",
                                     "sh",
                                     std::string(QM_BIN_DIR) + "/update_e2e_site",
                                     (e2e / "site").string(),
                                     pki.server_cert.string(),
                                     pki.server_key.string()};
    if (ceramic_alive) argv.push_back("--ceramic-alive");
    argv.insert(argv.end(), {"--", std::string(QM_BIN_DIR) + "/qm-invoke-update-test", "--script"});
    // The variables an AppImage runtime sets are planted here so that the new release can show
    // they were removed.
    return qm_test::run_program(
        argv, script, {{"APPIMAGE", target.string()}, {"APPDIR", "/tmp/.mount_q"}, {"ARGV0", "q"}, {"OWD", "/"}});
  }

  // Folds repeated reports of one phase into one entry: downloading, downloading, verifying
  // becomes downloading, verifying. Lines that are not JSON objects are passed over, since parse
  // without exceptions yields a discarded value.
  std::vector<std::string> phases(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j["event"] == "desktop-update-progress") {
        const std::string phase = j["payload"]["phase"];
        if (out.empty() || out.back() != phase) out.push_back(phase);
      }
    }
    return out;
  }

  const fs::path e2e = QM_UPDATE_E2E_DIR;
  // Declared before key, target and marker, whose initialisers use it.
  qm_test::TempDir dir{"update-e2e"};
  update_test::ReleaseKey key{dir.path(), QM_UPDATE_TEST_KEY};
  qm_tls_test::TestPki pki;
  fs::path target = dir / "apps" / "Quillmarsh.AppImage", marker = dir / "marker.json";
  std::string new_file;
};

const std::string kArgs = R"({"contractAddress":"0x0","rpcUrls":[]})";

TEST_F(EndToEnd, FetchesAppliesAndStartsTheNewRelease) {
  auto r = run(false, "{\"cmd\":\"fetch_desktop_latest_manifest\",\"args\":" + kArgs + "}\n" +
                          "{\"cmd\":\"apply_desktop_update\",\"args\":" + kArgs + "}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream out(r.out);
  std::string fetched, applied;
  std::getline(out, fetched);
  std::getline(out, applied);
  EXPECT_EQ(Json::parse(fetched)["ok"], Json::parse(qm_test::slurp(e2e / "site" / "latest.json")));
  EXPECT_EQ(applied, "{\"ok\":null}") << r.err;
  EXPECT_EQ(phases(r.err), (std::vector<std::string>{"downloading", "verifying", "replacing", "restarting"}));

  EXPECT_EQ(qm_test::slurp(target), new_file);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(qm_test::slurp(desktop_update::sibling(target, ".bak")), "#!/bin/sh\necho old\n");
  // The update does not wait for the program it starts, so the marker may appear after the harness
  // has ended.
  ASSERT_TRUE(qm_test::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(20)));
  const Json m = Json::parse(qm_test::slurp(marker));
  // A process whose pid equals its group id leads a group of its own.
  EXPECT_EQ(m["pid"], m["pgid"]);
  for (const char* var : {"APPIMAGE", "APPDIR", "ARGV0", "OWD"}) EXPECT_FALSE(m["env"].contains(var)) << var;
}

TEST_F(EndToEnd, ACeramicNodeThatKeepsAnsweringStopsTheUpdate) {
  auto r = run(true, "{\"cmd\":\"apply_desktop_update\",\"args\":" + kArgs + "}\n");
  // In script mode a failed command is reported in its output line, and the harness still ends
  // with 0.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"err\":\"Ceramic is still running, so the AppImage was not replaced. Quit and reopen the app.\"}\n");
  // The refusal comes after the replacing phase is announced but before the swap, so the old file
  // is whole, no backup exists and the partial file is gone.
  EXPECT_EQ(phases(r.err), (std::vector<std::string>{"downloading", "verifying", "replacing"}));
  EXPECT_EQ(qm_test::slurp(target), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(desktop_update::sibling(target, ".partial")));
  EXPECT_FALSE(fs::exists(desktop_update::sibling(target, ".bak")));
}

}  // namespace
