#pragma once
// A throw-away certificate authority and a server certificate for "localhost"
// and 127.0.0.1, made by the openssl command line, for tests that serve HTTPS
// on loopback with cpp-httplib.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm_tls_test {

// Runs a program with an argument vector, its output discarded; its exit status.
inline int run_quiet(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct TestPki {
  std::filesystem::path ca_cert, server_cert, server_key;
};

// Writes ca.pem, server.pem and server.key into dir.
inline TestPki make_test_pki(const std::filesystem::path& dir) {
  TestPki p{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const auto ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  const std::vector<std::vector<std::string>> steps = {
      {"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:P-256",
       "-nodes",
       "-keyout",
       ca_key.string(),
       "-out",
       p.ca_cert.string(),
       "-days",
       "2",
       "-subj",
       "/CN=qm-test-ca",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       p.server_key.string(), "-out", csr.string(), "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", csr.string(), "-CA", p.ca_cert.string(), "-CAkey", ca_key.string(),
       "-CAcreateserial", "-out", p.server_cert.string(), "-days", "2", "-extfile", ext.string()},
  };
  for (const auto& step : steps)
    if (run_quiet(step) != 0) throw std::runtime_error("openssl failed: " + step[1]);
  return p;
}

}  // namespace qm_tls_test
