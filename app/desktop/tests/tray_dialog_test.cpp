// The tray's menu and click rules and the message command's rules, with a host
// that records what reaches the windows; the tray's icon folders left by
// killed instances, with instances in processes of their own; the message
// command end to end through the harness.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>

#include "desktop/native_message_dialog.hpp"
#include "desktop/tray.hpp"
#include "testing/test_support.hpp"

namespace {

// Records window requests and exit requests; has a window "main" unless told otherwise.
class RecordingHost : public qm_test::PathsOnlyHost {
 public:
  // With has_main false, the host refuses each window request and reports no window, as if "main"
  // had been closed.
  explicit RecordingHost(bool has_main = true) : has_main_(has_main) {}
  bool window_request(std::string_view label, shell::WindowRequest r) override {
    // A refused request is not recorded, so requests holds just what reached "main".
    if (label != "main" || !has_main_) return false;
    std::lock_guard lock(m);
    requests.push_back(r);
    return true;
  }
  bool has_window(std::string_view label) const override { return label == "main" && has_main_; }
  void request_exit(int code) override {
    std::lock_guard lock(m);
    exits.push_back(code);
  }
  // With answer_with set, the handler is called once, from another thread. With it empty, the
  // handler is destroyed without a call, and the code that asked has to cope with getting no
  // answer.
  void show_message(shell::MessageDialogSpec spec, std::function<void(bool)> answer) override {
    {
      // The lock covers only the push and is released before the answering thread starts.
      std::lock_guard lock(m);
      shown.push_back(spec);
    }
    // The thread gets copies of the handler and the value and does not capture this: it is
    // detached and may still be running when the host is gone.
    if (answer_with) std::thread([answer, ok = *answer_with] { answer(ok); }).detach();
    // otherwise the handler is dropped uncalled
  }
  std::mutex m;
  std::vector<shell::WindowRequest> requests;
  std::vector<int> exits;
  std::vector<shell::MessageDialogSpec> shown;
  std::optional<bool> answer_with;

 private:
  bool has_main_;
};

using WR = shell::WindowRequest;

TEST(Tray, MenuItemsAndWhatTheyDo) {
  const auto items = tray::menu_items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "show");
  EXPECT_EQ(items[0].label, "Show Quillmarsh");
  EXPECT_EQ(items[1].id, "hide");
  EXPECT_EQ(items[1].label, "Hide");
  EXPECT_EQ(items[2].id, "quit");
  EXPECT_EQ(items[2].label, "Quit");

  struct Case {
    const char* id;
    bool has_main;
    std::vector<WR> requests;
    std::vector<int> exits;
  };
  // Show comes before Focus, and the order is part of the check. Quit goes to the host as exit
  // code 0 and works without a main window, while show and hide then do nothing. An unknown id is
  // ignored.
  for (const Case& c : std::initializer_list<Case>{
           {"show", true, {WR::Show, WR::Focus}, {}},
           {"hide", true, {WR::Hide}, {}},
           {"quit", true, {}, {0}},
           {"other", true, {}, {}},
           {"show", false, {}, {}},
           {"hide", false, {}, {}},
           {"quit", false, {}, {0}},
       }) {
    auto host = std::make_shared<RecordingHost>(c.has_main);
    tray::handle_menu(shell::AppHandle(host), c.id);
    // A failure prints the id followed by 1 or 0 for has_main, so "show0" is the show row without
    // a window.
    EXPECT_EQ(host->requests, c.requests) << c.id << c.has_main;
    EXPECT_EQ(host->exits, c.exits) << c.id << c.has_main;
  }
}

TEST(Tray, OnlyTheReleaseOfALeftClickShowsTheWindow) {
  using E = tray::IconEvent;
  struct Case {
    E event;
    bool shows;
  };
  // The first row is the one combination that shows the window. Each later row differs from it in
  // a single field, so a failure points at the field that was not checked.
  for (const Case& c : std::initializer_list<Case>{
           {{E::Kind::Click, E::Button::Left, E::State::Up}, true},
           {{E::Kind::Click, E::Button::Left, E::State::Down}, false},
           {{E::Kind::Click, E::Button::Right, E::State::Up}, false},
           {{E::Kind::Click, E::Button::Middle, E::State::Up}, false},
           {{E::Kind::DoubleClick, E::Button::Left, E::State::Up}, false},
           {{E::Kind::Enter, E::Button::Left, E::State::Up}, false},
           {{E::Kind::Move, E::Button::Left, E::State::Up}, false},
           {{E::Kind::Leave, E::Button::Left, E::State::Up}, false},
       }) {
    auto host = std::make_shared<RecordingHost>();
    tray::handle_icon_event(shell::AppHandle(host), c.event);
    const std::vector<WR> expected = c.shows ? std::vector<WR>{WR::Show, WR::Focus} : std::vector<WR>{};
    EXPECT_EQ(host->requests, expected);
  }
}

TEST(Tray, NoIconIsAnErrorAndNoLibraryIsNot) {
  auto host = std::make_shared<RecordingHost>();
  // An error from the tray step ends the setup hook before the daemons start, so a missing icon
  // must be reported while a missing tray library, tried below, must not be.
  auto r = tray::setup_tray(shell::AppHandle(host), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing default window icon");
  // Four bytes are one pixel, enough for a 1 by 1 icon.
  static const std::uint8_t px[4] = {1, 2, 3, 255};
  // No library of this name can be loaded, and set-up still succeeds: the application starts
  // without a tray icon.
  EXPECT_TRUE(tray::setup_tray(shell::AppHandle(host), shell::Icon{px, 1, 1}, {"libno-such-indicator.so.1"}));
}

// One instance's icon folder: this test binary again, running
// TrayIconFolder.HeldByAnInstance with TMPDIR=tmp. It writes the folder's path
// to `out` and then lives on until it is killed.
struct Instance {
  qm_test::StartedProgram process;
  // Stays empty if the instance did not report in time, so callers check it before they use it.
  std::filesystem::path folder;
};
Instance start_instance(const std::filesystem::path& tmp, const std::filesystem::path& out) {
  Instance i{qm_test::start_program({"/proc/self/exe", "--gtest_filter=TrayIconFolder.HeldByAnInstance"}, {},
                                    {{"TMPDIR", tmp.string()}, {"QM_TRAY_FOLDER_OUT", out.string()}}),
             {}};
  // The file's existence is enough to read it: the child moves it into place with its whole text
  // already written.
  if (qm_test::eventually([&] { return std::filesystem::exists(out); })) i.folder = qm_test::slurp(out);
  return i;
}

TEST(TrayIconFolder, HeldByAnInstance) {
  // The variable is also the switch for this test. In an ordinary run it is unset and the test is
  // skipped; otherwise it would wait for ever in the loop at its end.
  const char* out = std::getenv("QM_TRAY_FOLDER_OUT");
  if (!out) GTEST_SKIP() << "run by TrayIconFolder.NextStartRemovesOnlyWhatNoInstanceHolds";
  static const std::uint8_t px[4] = {1, 2, 3, 255};
  auto dir = tray::make_icon_folder(shell::Icon{px, 1, 1});
  // On failure the child ends without writing its output file, and the parent sees an empty folder
  // path.
  ASSERT_TRUE(dir) << dir.error();
  const std::string tmp = std::string(out) + ".tmp";
  qm_test::write_text(tmp, dir->string());
  // The path is written under another name first. A rename within one folder is atomic, so the
  // waiting parent finds either no file or the complete path.
  std::filesystem::rename(tmp, out);
  // The process has to stay alive to count as holding its folder. pause() returns after a handled
  // signal, hence the loop.
  for (;;) ::pause();
}

// Sets a path's modification time `seconds` back (not following a link).
void age(const std::filesystem::path& p, int seconds) {
  // The first entry is the access time, the second the modification time; both are moved back.
  const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
  // A failed ASSERT leaves only this function, not the test that called it, though the test is
  // still marked as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The files an instance leaves in its folder when it is killed.
void fill_like_an_instance(const std::filesystem::path& dir, bool with_lock) {
  qm_test::write_text(dir / "quillmarsh-tray.png", "png");
  // The lock file is merely written and no process holds it, which is how things stand after a
  // kill.
  if (with_lock) qm_test::write_text(dir / "lock", "");
}

// A start removes the folders killed instances left, and only those: not a
// running instance's, not another user's, not what a link points at, not a
// file, not one an instance may be making this moment, not files it did not
// put there.
TEST(TrayIconFolder, NextStartRemovesOnlyWhatNoInstanceHolds) {
  namespace fs = std::filesystem;
  const qm_test::TempDir home("tray-sweep");
  // A folder below home, so that the files the instances report through and the link's target lie
  // outside the place that is swept.
  const fs::path tmp = home / "tmp";
  fs::create_directories(tmp);

  // Started first, so that what follows is left for the next start alone.
  Instance live = start_instance(tmp, home / "live");
  ASSERT_FALSE(live.folder.empty());
  Instance killed = start_instance(tmp, home / "killed");
  ASSERT_FALSE(killed.folder.empty());
  ::kill(killed.process.pid(), SIGKILL);
  (void)killed.process.wait();
  // wait() has returned, so the process is gone and holds nothing. Both files must still be there;
  // if the instance had tidied up after itself, the later check that its folder is gone would
  // prove nothing.
  ASSERT_TRUE(fs::exists(killed.folder / "lock"));
  ASSERT_TRUE(fs::exists(killed.folder / "quillmarsh-tray.png"));

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    // What is left at that name afterwards (relative paths), or nothing at all.
    std::vector<std::string> left;
  };
  const fs::path elsewhere = home / "elsewhere";
  std::vector<Case> cases{
      {"older version, past the grace",
       [](const fs::path& p) {
         fs::create_directory(p);
         fill_like_an_instance(p, false);
         // Comes last, because creating files in a folder renews its modification time. 120
         // seconds is past the grace that the next case, the same folder without ageing, still
         // enjoys.
         age(p, 120);
       },
       {}},
      {"no lock file yet, just made",
       [](const fs::path& p) {
         fs::create_directory(p);
         // With no lock file, this may be a folder an instance has just made and not yet locked.
         // Only its age tells it from a leftover, so a fresh one keeps its content.
         fill_like_an_instance(p, false);
       },
       {"quillmarsh-tray.png"}},
      {"with a file of someone else's",
       [](const fs::path& p) {
         fs::create_directory(p);
         fill_like_an_instance(p, true);
         // The two known files go and this one stays, which also keeps the folder. A sweep that
         // deleted the folder with all its content would fail here.
         qm_test::write_text(p / "notes.txt", "mine");
         age(p, 120);
       },
       {"notes.txt"}},
      {"link to a folder of ours",
       [&](const fs::path& p) {
         fs::create_directory(elsewhere);
         // The target has an unheld lock file and is old enough, so it would be removed if it
         // stood in tmp itself. Being reached through a link is all that protects it.
         fill_like_an_instance(elsewhere, true);
         age(elsewhere, 120);
         fs::create_directory_symlink(elsewhere, p);
       },
       {"lock", "quillmarsh-tray.png"}},
      {"plain file",
       [](const fs::path& p) {
         qm_test::write_text(p, "x");
         age(p, 120);
       },
       {""}},
  };
  // Only root may give files to another user, so the case is added just for a run as root.
  if (::geteuid() == 0)
    cases.push_back({"another user's",
                     [](const fs::path& p) {
                       fs::create_directory(p);
                       fill_like_an_instance(p, true);
                       // The files and the folder all change owner, and ageing follows. Apart from
                       // the owner, this is a folder the sweep would remove.
                       for (const auto& f : {p / "lock", p / "quillmarsh-tray.png", p})
                         ASSERT_EQ(::lchown(f.c_str(), 65534, 65534), 0);
                       age(p, 120);
                     },
                     {"lock", "quillmarsh-tray.png"}});
  // The names begin like an instance's own folder, "quillmarsh-tray-case0" for the first, so that
  // the sweep considers them. The checks further down build the same names from the same index.
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].make(tmp / ("quillmarsh-tray-case" + std::to_string(i)));

  Instance next = start_instance(tmp, home / "next");
  // The only tray call the child makes before it reports is make_icon_folder, so the sweep is over
  // once the path has arrived and the checks can follow without a wait.
  ASSERT_FALSE(next.folder.empty());
  EXPECT_FALSE(fs::exists(killed.folder)) << "a killed instance's folder";
  EXPECT_TRUE(fs::exists(live.folder / "quillmarsh-tray.png")) << "a live instance's folder";
  EXPECT_TRUE(fs::exists(live.folder / "lock")) << "a live instance's folder";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path p = tmp / ("quillmarsh-tray-case" + std::to_string(i));
    // For the link, the content of the folder it points at is listed, since that is what must not
    // be touched.
    const fs::path seen = fs::is_symlink(p) ? fs::read_symlink(p) : p;
    std::vector<std::string> left;
    // With an error code, a name that is gone makes is_regular_file false and the directory loop
    // empty, where the plain overloads could throw. left then stays empty, as the removed cases
    // expect.
    std::error_code ec;
    if (fs::is_regular_file(p, ec))
      left.push_back("");
    else
      for (const auto& e : fs::directory_iterator(seen, ec)) left.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted; the expected lists are
    // written in that order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, cases[i].left) << cases[i].name;
    // Looks at the name itself without following a link. It also catches a folder that was emptied
    // but not removed, which the comparison above would take for a removed one.
    EXPECT_EQ(fs::exists(fs::symlink_status(p)), !cases[i].left.empty()) << cases[i].name;
  }
}

TEST(NativeMessageDialog, KindFromLabel) {
  using K = shell::MessageKind;
  struct Case {
    std::optional<std::string> label;
    K kind;
  };
  for (const Case& c : std::initializer_list<Case>{{std::nullopt, K::Info},
                                                   {"", K::Info},
                                                   {"   ", K::Info},
                                                   {"error", K::Error},
                                                   {" ERROR\t", K::Error},
                                                   {"Error", K::Error},
                                                   {"warning", K::Warning},
                                                   {"\u00a0WaRnInG\n", K::Warning},
                                                   {"warn", K::Info},
                                                   {"errors", K::Info},
                                                   {"info", K::Info},
                                                   {"\u0130nfo", K::Info},
                                                   // Only A-Z fold: a dotted capital I (U+0130) is not "i".
                                                   {"warn\u0130ng", K::Info}}) {
    EXPECT_EQ(native_message_dialog::message_kind_from_label(c.label), c.kind) << c.label.value_or("(none)");
  }
}

TEST(NativeMessageDialog, EffectiveTitle) {
  EXPECT_EQ(native_message_dialog::effective_title("  Saved  "), "Saved");
  EXPECT_EQ(native_message_dialog::effective_title(""), "Quillmarsh");
  // The ideographic space U+3000 counts as white space too, so nothing is left after trimming and
  // the default title is used. Spaces inside a title stay, as the next line checks.
  EXPECT_EQ(native_message_dialog::effective_title(" \t\u3000"), "Quillmarsh");
  EXPECT_EQ(native_message_dialog::effective_title("a  b"), "a  b");
}

TEST(NativeMessageDialog, ShowsTheDialogAndMapsTheAnswer) {
  qm_test::EnvGuard no_display("DISPLAY", std::nullopt);  // the raiser finds no X server and does nothing
  struct Case {
    std::optional<bool> answer;  // nullopt: the facility drops the handler
    const char* result;
  };
  // A handler dropped without a call must end the wait and count as Cancel; otherwise the command
  // would never return.
  for (const Case& c : std::initializer_list<Case>{{true, "Ok"}, {false, "Cancel"}, {std::nullopt, "Cancel"}}) {
    auto host = std::make_shared<RecordingHost>();
    host->answer_with = c.answer;
    // Format signs, a line break and outer spaces, so that formatting or trimming the text
    // anywhere on the way would show in the comparison below.
    const std::string message = "  %s%n line one\nline two  ";
    EXPECT_EQ(native_message_dialog::show_app_message(shell::AppHandle(host), "  Title ", message, "Warning"),
              c.result);
    // The main window is brought forward in just this order: a minimized window is restored before
    // it is shown and given the focus.
    EXPECT_EQ(host->requests, (std::vector<WR>{WR::Unminimize, WR::Show, WR::Focus}));
    ASSERT_EQ(host->shown.size(), 1u);
    EXPECT_EQ(host->shown[0].title, "Title");
    EXPECT_EQ(host->shown[0].message, message);  // unchanged, untrimmed, never a format
    EXPECT_EQ(host->shown[0].kind, shell::MessageKind::Warning);
    EXPECT_FALSE(host->shown[0].buttons);  // the standard OK and Cancel pair
    EXPECT_EQ(host->shown[0].parent_window, "main");
  }
  // No main window: nothing brought forward, no parent, still answered.
  auto host = std::make_shared<RecordingHost>(false);
  // The dialog does not depend on the main window: it is still shown and its answer still counts.
  host->answer_with = true;
  EXPECT_EQ(native_message_dialog::show_app_message(shell::AppHandle(host), "", "", std::nullopt), "Ok");
  EXPECT_TRUE(host->requests.empty());
  EXPECT_FALSE(host->shown.at(0).parent_window);
  EXPECT_EQ(host->shown.at(0).title, "Quillmarsh");
}

TEST(NativeMessageDialog, ThroughTheHarness) {
  const qm_test::TempDir home("msg");
  // Used for both title and message: 2 x 102400 = 204800 bytes, where Linux with 4 KiB pages takes
  // at most 131072 bytes in a single argument.
  const std::string big(100 * 1024, 'm');
  struct Case {
    // Handed to the harness in QM_HARNESS_MESSAGE. Empty leaves the variable unset, and the
    // command then answers Cancel.
    std::optional<std::string> answer;
    std::string args;
    int status;
    std::string out;
  };
  // The answer is printed as a JSON string, quotes and line break included. A missing kind and
  // empty texts are accepted, but a missing title or a message that is not a string ends with
  // status 1.
  for (const Case& c : std::initializer_list<Case>{
           {"Ok", R"({"title":"Saved","message":"Done."})", 0, "\"Ok\"\n"},
           {std::nullopt, R"({"title":"Saved","message":"Done.","kind":"error"})", 0, "\"Cancel\"\n"},
           {"Cancel", R"({"title":"","message":""})", 0, "\"Cancel\"\n"},
           {"Ok", R"({"message":"no title"})", 1, ""},
           {"Ok", R"({"title":"t","message":5})", 1, ""},
       }) {
    // The home and data folders point into the temporary folder, so a run does not work on the
    // person's own files.
    auto r = qm_test::run_harness({"show_app_message", c.args}, "",
                                  {{"HOME", home.path().string()},
                                   {"XDG_DATA_HOME", (home / "data").string()},
                                   {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"DISPLAY", std::nullopt},
                                   {"QM_HARNESS_MESSAGE", c.answer}});
    EXPECT_EQ(r.status, c.status) << c.args.substr(0, 80) << r.err;
    // For the failing rows only the status is checked, not what was printed.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.args.substr(0, 80);
    }
  }
  // 100 KB texts are more than one command-line argument may hold: a script line.
  const std::string line =
      shell::Json{{"cmd", "show_app_message"}, {"args", {{"title", big}, {"message", big}, {"kind", nullptr}}}}.dump();
  // The null kind in this line is accepted, like a kind left out.
  auto r = qm_test::run_harness({"--script"}, line + "\n",
                                {{"HOME", home.path().string()},
                                 {"XDG_DATA_HOME", (home / "data").string()},
                                 {"XDG_CONFIG_HOME", (home / "config").string()},
                                 {"DISPLAY", std::nullopt},
                                 {"QM_HARNESS_MESSAGE", "Ok"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Searches for the quoted answer anywhere in the output, so whatever else a script run prints
  // around it is not pinned down.
  EXPECT_NE(r.out.find("\"Ok\""), std::string::npos) << r.out.substr(0, 200);
}

}  // namespace
