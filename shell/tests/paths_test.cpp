// The path resolver's XDG rules, read afresh on every call.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/paths.hpp"

namespace {

// A null member stands for a variable that is unset, which is not the same as "": apply hands any
// non-null value to setenv, empty ones included.
struct Env {
  const char* home;
  const char* data;
  const char* config;
};

void apply(const Env& e) {
  auto set = [](const char* n, const char* v) { v ? setenv(n, v, 1) : unsetenv(n); };
  set("HOME", e.home);
  set("XDG_DATA_HOME", e.data);
  set("XDG_CONFIG_HOME", e.config);
}

TEST(PathResolver, XdgRules) {
  const char* old_home = std::getenv("HOME");
  // Copied into a string because the setenv and unsetenv calls in apply may invalidate the pointer
  // getenv returned.
  std::string saved = old_home ? old_home : "";
  // Built once, before any case is applied, so a resolver that kept the environment of its
  // construction would fail the second case.
  shell::PathResolver r("org.example.app", "example");
  struct Case {
    Env env;
    const char* data_dir;
    const char* config_dir;
    const char* log_dir;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"/home/u", nullptr, nullptr},
            "/home/u/.local/share/org.example.app",
            "/home/u/.config/org.example.app",
            "/home/u/.local/share/org.example.app/logs"},
           {{"/home/u", "/x/data", "/x/conf"},
            "/x/data/org.example.app",
            "/x/conf/org.example.app",
            "/x/data/org.example.app/logs"},
           // relative XDG values do not count
           {{"/home/u", "rel/data", ""},
            "/home/u/.local/share/org.example.app",
            "/home/u/.config/org.example.app",
            "/home/u/.local/share/org.example.app/logs"},
       }) {
    apply(c.env);
    EXPECT_EQ(r.app_data_dir().value(), c.data_dir);
    EXPECT_EQ(r.app_config_dir().value(), c.config_dir);
    EXPECT_EQ(r.app_log_dir().value(), c.log_dir);
  }
  // An empty saved value puts HOME back as unset rather than as "".
  apply({saved.empty() ? nullptr : saved.c_str(), nullptr, nullptr});
}

TEST(PathResolver, ResourceFolderBesideTheExecutable) {
  shell::PathResolver r("org.example.app", "example");
  auto exe = r.executable_dir();
  // Stops the test before the next line dereferences an empty result.
  ASSERT_TRUE(exe);
  // For an executable in /opt/x/bin this expects /opt/x/lib/example.
  EXPECT_EQ(r.resource_dir().value(), (exe->parent_path() / "lib" / "example"));
}

}  // namespace
