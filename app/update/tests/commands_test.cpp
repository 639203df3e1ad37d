// The four commands through the harness `qm-invoke`, as the page calls them.
#include <gtest/gtest.h>

#include "shell/json.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qm_test::run_harness;
using shell::Json;

const std::string kArgs = R"({"contractAddress":"0x0","rpcUrls":[]})";

// Outside an AppImage the target query and the cancel still succeed: the kind is "other" with an
// empty reason, and cancelling with no update running answers null. Only apply is an error, with
// status 1.
TEST(UpdateCommands, WithoutAnAppImage) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {{"APPIMAGE", std::nullopt}};
  auto target = run_harness({"desktop_update_target"}, "", env);
  EXPECT_EQ(target.status, 0);
  EXPECT_EQ(target.out, "{\"kind\":\"other\",\"ready\":false,\"reason\":\"\"}\n");

  auto apply = run_harness({"apply_desktop_update", kArgs}, "", env);
  EXPECT_EQ(apply.status, 1);
  EXPECT_EQ(apply.out, "\"This install is not an AppImage.\"\n");

  auto cancel = run_harness({"cancel_desktop_update"}, "", env);
  EXPECT_EQ(cancel.status, 0);
  EXPECT_EQ(cancel.out, "null\n");
}

// Each argument text has one thing wrong: no contractAddress, no rpcUrls, or a contractAddress
// that is a number.
TEST(UpdateCommands, ArgumentsAreRequiredThoughUnused) {
  for (const char* cmd : {"apply_desktop_update", "fetch_desktop_latest_manifest"}) {
    for (const char* args :
         {R"({"rpcUrls":[]})", R"({"contractAddress":"0x0"})", R"({"contractAddress":1,"rpcUrls":[]})"}) {
      SCOPED_TRACE(std::string(cmd) + " " + args);
      auto r = run_harness({cmd, args}, "", {{"APPIMAGE", std::nullopt}});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.out.find(cmd), std::string::npos) << r.out;  // the shell's argument error names the command
      // With no AppImage set, an apply that got past its arguments would name the AppImage in its
      // error; the missing word shows that arguments are checked first.
      EXPECT_EQ(r.out.find("AppImage"), std::string::npos) << r.out;
    }
  }
}

TEST(UpdateCommands, TargetOfAWritableAndAReadOnlyFolder) {
  qm_test::TempDir dir{"update-cmd"};
  const auto app = dir / "apps" / "Q.AppImage";
  qm_test::write_text(app, "#!/bin/sh\n");
  auto ready = run_harness({"desktop_update_target"}, "", {{"APPIMAGE", app.string()}});
  EXPECT_EQ(ready.out, "{\"kind\":\"appimage\",\"ready\":true,\"reason\":\"\"}\n");
  // The writability probe must not stay behind in the folder.
  EXPECT_FALSE(fs::exists(dir / "apps" / ".quillmarsh-update-probe"));

  // A relative path still counts as an AppImage, but as one that is not ready.
  auto relative = run_harness({"desktop_update_target"}, "", {{"APPIMAGE", "Q.AppImage"}});
  EXPECT_EQ(relative.out,
            "{\"kind\":\"appimage\",\"ready\":false,\"reason\":\"This AppImage cannot be replaced in place.\"}\n");

  // Root writes through permission bits, so the folder is made read-only by a
  // read-only bind mount in a mount namespace of the harness's own.
  const std::string script =
      "mount --bind -o ro \"$1\" \"$1\" || exit 97\n"
      "\"$2\" desktop_update_target || exit $?\n"
      "\"$2\" apply_desktop_update \"$3\"\n";
  // The second "sh" fills $0, so the folder is $1, the harness $2 and the arguments $3. The mount
  // lives in the new namespace alone and ends with it, which leaves the folder writable for the
  // clean-up.
  auto ro = qm_test::run_program({"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                                  (dir / "apps").string(), std::string(QM_BIN_DIR) + "/qm-invoke", kArgs},
                                 "", {{"APPIMAGE", app.string()}});
  // 97 is the script's own mark for a refused mount, so a machine that forbids it skips the test
  // instead of failing.
  if (ro.status == 97) GTEST_SKIP() << "no mount namespace here: " << ro.err;
  EXPECT_EQ(ro.out,
            "{\"kind\":\"appimage\",\"ready\":false,\"reason\":\"This AppImage's folder is not writable.\"}\n"
            "\"This AppImage's folder is not writable.\"\n");
  EXPECT_EQ(qm_test::slurp(app), "#!/bin/sh\n");
}

}  // namespace
