/*
 * Checks the C++ code against a JavaScript implementation: node_reference hands the whole batch to
 * one node child through a temporary file on its stdin and collects the answers from a pipe.
 * Requests and answers are matched by position, one line each. Both npm packages must be present
 * in the node_modules folder that node_reference_installed looks into.
 */
#pragma once
// Runs tools/node-tests/eth-reference.mjs (ethers and eth-sig-util) on a batch
// of JSON requests and gives back its JSON answers, one per request.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace eth_test {

inline std::filesystem::path node_tests_dir() { return std::filesystem::path(QM_SOURCE_DIR) / "tools/node-tests"; }

inline bool node_reference_installed() {
  return std::filesystem::exists(node_tests_dir() / "node_modules/ethers") &&
         std::filesystem::exists(node_tests_dir() / "node_modules/@metamask/eth-sig-util");
}

inline std::vector<nlohmann::json> node_reference(const std::vector<nlohmann::json>& requests) {
  char in_path[] = "/tmp/qm-ethref-XXXXXX";
  const int in_fd = ::mkstemp(in_path);
  if (in_fd < 0) throw std::runtime_error("mkstemp");
  {
    // Written through a second open of the same file, so in_fd keeps its offset at 0 and the child
    // reads from the first request. The block closes the stream, which flushes it before the fork.
    std::ofstream in(in_path);
    for (const auto& r : requests) in << r.dump() << "\n";
  }
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const std::string script = (node_tests_dir() / "eth-reference.mjs").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_fd, STDIN_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in_fd);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Drains the pipe up to end of file before waiting; waiting first could hang once the child
  // fills the pipe. End of file arrives only because the parent has closed its own copy of the
  // write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unlink(in_path);
  std::vector<nlohmann::json> answers;
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    answers.push_back(nlohmann::json::parse(out.substr(start, nl - start)));
  // The exit status is not examined: a node that could not start leaves no output, and so fewer
  // answers than requests.
  if (answers.size() != requests.size()) throw std::runtime_error("node reference answered " + out);
  return answers;
}

}  // namespace eth_test
