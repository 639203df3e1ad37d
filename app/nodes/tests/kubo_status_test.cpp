// The IPFS node's status pieces that need no daemon: failure notes, the
// repository comparison, the swarm port and the status record's JSON form.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "nodes/kubo/kubo.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qm_test::TempDir;
using qm_test::write_text;

TEST(KuboStatus, FailureNotes) {
  TempDir repo;
  EXPECT_FALSE(kubo::read_kubo_fail_notes(repo.path()));

  // 5000 characters, two bytes each: cut at 2000 characters, not bytes.
  std::string long_note;
  for (int i = 0; i < 5000; ++i) long_note += "\xC3\xA9";
  write_text(repo / "n.fail", "\n  " + long_note + "  \n");
  auto notes = kubo::read_kubo_fail_notes(repo.path());
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, "n.fail: " + long_note.substr(0, 4000));

  write_text(repo / "quillmarsh-ctr-health.fail", "keymap: bad");
  write_text(repo / "n.fail", "dead");
  EXPECT_EQ(kubo::read_kubo_fail_notes(repo.path()), "n.fail: dead quillmarsh-ctr-health.fail: keymap: bad");

  // Blank or not UTF-8: no note.
  write_text(repo / "n.fail", " \n\t ");
  write_text(repo / "quillmarsh-ctr-health.fail", "bad \xff byte");
  EXPECT_FALSE(kubo::read_kubo_fail_notes(repo.path()));

  // Something else at a note's name gives no note, at once: a FIFO is not
  // waited on, a device not read.
  fs::remove(repo / "n.fail");
  fs::remove(repo / "quillmarsh-ctr-health.fail");
  ASSERT_EQ(::mkfifo((repo / "n.fail").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", repo / "quillmarsh-ctr-health.fail");
  EXPECT_FALSE(kubo::read_kubo_fail_notes(repo.path()));
}

TEST(KuboStatus, SameRepository) {
  TempDir tmp;
  fs::create_directories(tmp / "repo");
  fs::create_directory_symlink(tmp / "repo", tmp / "link");
  EXPECT_TRUE(kubo::same_repo(tmp / "repo", tmp / "link"));
  EXPECT_TRUE(kubo::same_repo((tmp / "repo").string() + "/", tmp / "repo"));
  EXPECT_TRUE(kubo::same_repo(tmp / "gone", tmp / "gone"));  // equal as paths
  EXPECT_FALSE(kubo::same_repo(tmp / "gone", tmp / "repo"));
}

TEST(KuboStatus, RecordJson) {
  kubo::KuboNodeStatus s;
  s.swarm_tcp_port = kubo::swarm_tcp_port();
  s.message = "Local Kubo is not running.";
  shell::Json j = s;
  EXPECT_EQ(j.dump(), R"({"running":false,"owned":false,"live":false,"apiUrl":"http://127.0.0.1:15001",)"
                      R"("gatewayUrl":"http://127.0.0.1:18080","dataPath":null,"peerId":null,"peers":0,)"
                      R"("natPortMapEnabled":true,"reachability":"","reachableTcp":[],"swarmTcpPort":14001,)"
                      R"("failLog":null,"message":"Local Kubo is not running."})");
}

}  // namespace
