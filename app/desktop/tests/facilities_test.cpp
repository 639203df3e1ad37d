// The facilities the program registers: the opener's refusals and the dialog's
// message operation, called as the page calls them, and the deployment
// settings file's script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/headless_host.hpp"
#include "desktop/lib.hpp"
#include "testing/cpu_limit.hpp"
#include "testing/test_support.hpp"

namespace {

struct Reply {
  bool ok;
  shell::Json value;
};

Reply call(const shell::Facility& f, const std::string& op, const char* args) {
  std::ostringstream events;
  auto host = std::make_shared<lib::HeadlessHost>(events);
  std::promise<Reply> p;
  auto fut = p.get_future();
  f.ops.at(op)(shell::AppHandle(host), shell::Json::parse(args), shell::Responder([&p](bool ok, std::string json) {
                 p.set_value({ok, shell::Json::parse(json)});
               }));
  return fut.get();
}

TEST(Facilities, OpenerRefusesWhatItMustNotOpen) {
  auto opener = lib::opener_facility();
  struct Case {
    const char* args;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"url":"https://example.org/","with":"firefox"})",
            "Not allowed to open url https://example.org/ with a program"},
           {R"({"url":"file:///etc/passwd"})", "Not allowed to open url file:///etc/passwd"},
           {R"j({"url":"javascript:alert(1)"})j", "Not allowed to open url javascript:alert(1)"},
           {R"({})", "invalid args `url` for command `open_url`: command open_url missing required key url"},
           {R"({"url":5})", nullptr},
       }) {
    Reply r = call(opener, "open_url", c.args);
    EXPECT_FALSE(r.ok) << c.args;
    if (c.text) {
      EXPECT_EQ(r.value, c.text) << c.args;
    }
  }
}

// The desktop's default handlers come from a test mimeapps.list that names a
// recorder script, so what the opener hands over is seen as the argument the
// handler received, and nothing goes through a shell.
TEST(Facilities, OpenerHandsAcceptedUrlsToTheDefaultHandler) {
  const qm_test::TempDir dir("opener");
  const auto record = dir / "opened.txt";
  const auto recorder = dir / "recorder.sh";
  qm_test::write_text(recorder,
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + record.string() + "\"; done\n");
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  const char* schemes[] = {"https", "http", "ipfs", "ipns", "mailto", "tel", "file"};
  std::string mime_types, defaults = "[Default Applications]\n";
  for (const char* s : schemes) {
    mime_types += std::string("x-scheme-handler/") + s + ";";
    defaults += std::string("x-scheme-handler/") + s + "=qm-recorder.desktop\n";
  }
  qm_test::write_text(dir / "data" / "applications" / "qm-recorder.desktop",
                      "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                          " %u\nMimeType=" + mime_types + "\n");
  qm_test::write_text(dir / "config" / "mimeapps.list", defaults);
  qm_test::EnvGuard data("XDG_DATA_HOME", (dir / "data").string());
  qm_test::EnvGuard data_dirs("XDG_DATA_DIRS", (dir / "none").string());
  qm_test::EnvGuard config_home("XDG_CONFIG_HOME", (dir / "config").string());
  qm_test::EnvGuard config_dirs("XDG_CONFIG_DIRS", (dir / "none").string());
  qm_test::EnvGuard desktop("XDG_CURRENT_DESKTOP", std::nullopt);

  auto opener = lib::opener_facility();
  const std::vector<std::string> accepted = {
      "https://example.org/a?b=c&d=$(touch /tmp/qm-never)",
      "ipfs://bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi/track.flac",
      "ipns://k51q",
      "mailto:someone@example.org",
      "tel:+15555550100",
      "http://example.org/`id`",
  };
  for (const auto& url : accepted) {
    Reply r = call(opener, "open_url", shell::Json{{"url", url}}.dump().c_str());
    EXPECT_TRUE(r.ok) << url << " " << r.value.dump();
  }
  for (const char* refused : {"file:///etc/passwd", "ipfs:/bafy"}) {
    Reply r = call(opener, "open_url", shell::Json{{"url", refused}}.dump().c_str());
    EXPECT_FALSE(r.ok) << refused;
  }
  ASSERT_TRUE(qm_test::eventually([&] {
    const std::string text = qm_test::slurp(record);
    return std::count(text.begin(), text.end(), '\n') >= static_cast<long>(accepted.size());
  })) << qm_test::slurp(record);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a late, wrong launch would show here
  std::set<std::string> got;
  std::istringstream in(qm_test::slurp(record));
  for (std::string line; std::getline(in, line);) got.insert(line);
  EXPECT_EQ(got, std::set<std::string>(accepted.begin(), accepted.end()));
  EXPECT_FALSE(std::filesystem::exists("/tmp/qm-never"));
}

TEST(Facilities, AlertBecomesAMessageDialog) {
  auto dialog = lib::dialog_facility();
  EXPECT_NE(dialog.page_script.find("window.alert"), std::string::npos);
  EXPECT_FALSE(dialog.ops.contains("confirm"));  // the page's confirm is always refused
  setenv("QM_HARNESS_MESSAGE", "Ok", 1);
  Reply ok = call(dialog, "message", R"({"message":"Saved."})");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, true);
  unsetenv("QM_HARNESS_MESSAGE");
  Reply closed = call(dialog, "message", R"({"message":"Saved."})");
  EXPECT_EQ(closed.value, false);
  Reply bad = call(dialog, "message", R"({"title":"x"})");
  EXPECT_FALSE(bad.ok);
}

// The open dialog answers the picked folder's path, null when cancelled, and
// refuses a path that JSON text cannot carry. The harness host answers a
// folder pick from QM_HARNESS_PICK.
TEST(Facilities, OpenDialogAnswersThePickedPath) {
  auto dialog = lib::dialog_facility();
  struct Case {
    std::optional<std::string> picked;
    const char* args;
    bool ok;
    shell::Json value;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, R"({"directory":true})", true, nullptr},
           {"/srv/music/a b", R"({"directory":true,"defaultPath":"/srv"})", true, "/srv/music/a b"},
           {"/srv/\xff", R"({"directory":true})", false,
            "the picked path is not UTF-8 text; rename it and pick it again"},
           {"/srv", R"({"directory":"yes"})", false, nullptr},
       }) {
    qm_test::EnvGuard pick("QM_HARNESS_PICK", c.picked);
    Reply r = call(dialog, "open", c.args);
    EXPECT_EQ(r.ok, c.ok) << c.args;
    if (!c.value.is_null() || c.ok) {
      EXPECT_EQ(r.value, c.value) << c.args;
    }
  }
}

}  // namespace

// The settings file reaches the page as the same value, whatever text it
// holds: the script is run by a real JavaScript engine and its value read back.
TEST(Facilities, DeploymentSettingsReachThePageUnchanged) {
  const std::string tricky =
      R"({"rpcUrls": ["http://127.0.0.1:8545"], "contracts": {"roles": "0x00000000000000000000000000000000000000a1"},
          "note": "</script><script>x()</script>')\"; \u2028\u2029 é"})";
  auto script = lib::deployment_script(tricky);
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(script->find('\n'), std::string::npos);
  const auto r = qm_test::run_program(
      {"/usr/bin/env", "node", "-e",
       "const window = {};" + *script + "process.stdout.write(JSON.stringify(window.__QM_DEPLOYMENT__));"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(shell::Json::parse(r.out), shell::Json::parse(tricky));

  const std::string deep = "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& bad : {std::string(""), std::string("[1, 2]"), std::string("\"text\""),
                                 std::string("{\"a\": "), std::string("null"), deep})
    EXPECT_FALSE(lib::deployment_script(bad)) << bad.substr(0, 40);
}

// A settings file of a mebibyte of objects, the most the window reads, is
// read in time linear in its size: the window is not held up by it.
TEST(Facilities, DeploymentSettingsOfManyObjectsAreReadInLinearTime) {
  std::string text = R"({"rpcUrls": [], "many": [)";
  std::size_t items = 0;
  for (; text.size() < (1u << 20) - 8; ++items) text += items ? ",{}" : "{}";
  text += "]}";
  EXPECT_TRUE(qm_test::within_cpu(5, [&] { return lib::deployment_script(text).has_value(); })) << items;
}

// A settings file that cannot be taken gives no script, and the line on
// standard error says what is wrong with it.
TEST(Facilities, DeploymentFileThatIsNotSettingsSaysWhy) {
  const qm_test::TempDir dir("deployment");
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    const char* reason;                // none: taken
  };
  const std::string deep = "{\"a\": " + std::string(300, '[') + std::string(300, ']') + "}";
  for (const Case& c : std::initializer_list<Case>{
           {"good", R"({"rpcUrls": ["http://127.0.0.1:8545"]})", nullptr},
           {"deep", deep, "JSON nested deeper than 256 levels"},
           {"latin1", "{\"name\": \"caf\xE9\"}",
            "[json.exception.parse_error.101] parse error at line 1, column 15: syntax error while parsing value - "
            "invalid string: ill-formed UTF-8 byte; last read: '\"caf\xEF\xBF\xBD\"'"},
           {"truncated", R"({"a": [1, 2)",
            "[json.exception.parse_error.101] parse error at line 1, column 12: syntax error while parsing array - "
            "unexpected end of input; expected ']'"},
           {"array", "[1, 2]", "not a JSON object"},
           {"number", "42", "not a JSON object"},
           {"missing", std::nullopt, "No such file or directory"},
       }) {
    const auto file = dir / (std::string(c.name) + ".json");
    if (c.bytes) qm_test::write_text(file, *c.bytes);
    qm_test::EnvGuard var(lib::kDeploymentVar, file.string());
    // Standard error goes to a file while the facility is made.
    const auto err = dir / (std::string(c.name) + ".err");
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int to = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(to, 2);
    ::close(to);
    const auto facility = lib::deployment_facility();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);

    const std::string logged = qm_test::slurp(err);
    if (!c.reason) {
      EXPECT_NE(facility.page_script.find("__QM_DEPLOYMENT__"), std::string::npos) << c.name;
      EXPECT_EQ(logged, "") << c.name;
    } else {
      EXPECT_EQ(facility.page_script, "") << c.name;
      EXPECT_EQ(logged, std::string("QM_DEPLOYMENT ") + file.string() + " ignored: " + c.reason + "\n") << c.name;
    }
  }
}
