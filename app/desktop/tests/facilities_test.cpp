// The facilities the program registers: the opener's refusals and the dialog's
// message operation, called as the page calls them.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "desktop/headless_host.hpp"
#include "desktop/lib.hpp"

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
  f.ops.at(op)(shell::AppHandle(host), shell::Json::parse(args),
               shell::Responder([&p](bool ok, std::string json) { p.set_value({ok, shell::Json::parse(json)}); }));
  return fut.get();
}

TEST(Facilities, OpenerRefusesWhatItMustNotOpen) {
  auto opener = lib::opener_facility();
  struct Case {
    const char* args;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"url":"https://example.org/","with":"firefox"})", "Not allowed to open url https://example.org/ with a program"},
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

}  // namespace
