/*
 * Prepares the Kubo node's repository for desktop use and judges whether an existing one already
 * fits. ensure_data_dir settles the folder, and configure_desktop_node then creates the config if
 * needed, lays the desktop settings over it, writes it back and adds the bootstrap peers. Its ipfs
 * commands go through run_ipfs, which starts the program with run_captured and afterwards restores
 * the config's private mode with secure_config. repo_ready_to_stay_up reads the same config
 * without changing it and tests several of the values that apply_desktop_settings writes.
 */
#include "nodes/kubo/config.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/file.hpp"
#include "shell/json.hpp"
#include "base/text.hpp"
#include "library/library.hpp"

extern char** environ;

namespace kubo::config {
namespace {

// Returns null for a missing path or a malformed pointer, so callers need no exception handling.
// The result points into v and lasts only as long as v is left unchanged.
const Json* at_pointer(const Json& v, const char* pointer) {
  try {
    Json::json_pointer p(pointer);
    if (!v.contains(p)) return nullptr;
    return &v.at(p);
  } catch (const Json::exception&) {
    return nullptr;
  }
}

bool has_private_range(const Json* arr) {
  if (!arr || !arr->is_array()) return false;
  for (const auto& e : *arr) {
    if (!e.is_string()) continue;
    const auto& s = e.get_ref<const std::string&>();
    if (s.find("192.168.0.0") != std::string::npos || s.find("10.0.0.0") != std::string::npos ||
        s.find("172.16.0.0") != std::string::npos)
      return true;
  }
  return false;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

const std::vector<std::string>& allowed_origins() {
  // "null" is left out on purpose: it is the origin of every sandboxed page and
  // file in any local browser, which would let them drive the node's API.
  static const std::vector<std::string> origins = {
      "http://localhost",      "https://localhost",     "qm://localhost",
      "http://qm.localhost",   "https://qm.localhost",  "http://ipc.localhost",
      "https://ipc.localhost", "http://127.0.0.1:1430", "http://localhost:1430",
  };
  return origins;
}

// Compares spelling only, without asking the file system: "/a//b/" equals "/a/b", but "/a/./b"
// does not.
bool same_components(const fs::path& a, const fs::path& b) {
  // Repeated and trailing separators do not count; "." and ".." do.
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p)
      if (!c.empty()) out.push_back(c.string());
    return out;
  };
  return parts(a) == parts(b);
}

// Fills cached only on success, so a failed call is tried afresh next time. The old folder is
// moved only when the target does not exist yet; if both exist, the target is used and the old one
// is left alone. The move must come before create_directories, which would otherwise make the
// target exist and rule the move out.
sidecar::Result<fs::path> ensure_data_dir(const shell::AppHandle& app, library::LibraryState& lib,
                                          std::optional<fs::path>& cached) {
  if (cached) return *cached;
  auto root = library::ensure_library_root(app, &lib);
  if (!root) return std::unexpected(sidecar::err(root.error()));
  const fs::path target = *root / kRepoDirName;
  auto data = library::app_data_dir(app);
  if (!data) return std::unexpected(sidecar::err(data.error()));
  const fs::path legacy = *data / kLegacyDirName;
  struct stat st;
  const bool legacy_exists = ::stat(legacy.c_str(), &st) == 0;
  const bool same = same_components(legacy, target);
  const bool target_exists = ::stat(target.c_str(), &st) == 0;
  if (legacy_exists && !same && !target_exists) {
    if (auto moved = library::relocate_dir(legacy, target); !moved) return std::unexpected(sidecar::err(moved.error()));
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(sidecar::SidecarError::io(ec));
  cached = target;
  return target;
}

// Walks to the last key, replacing whatever is in the way with an object: setting API, Enabled in
// {"API": 5} gives {"API": {"Enabled": ...}}. A null top level becomes an object, but other kinds
// must be refused beforehand, because indexing them by name throws.
void set_json(Json& value, const std::vector<std::string>& path, Json new_value) {
  if (path.empty()) return;
  Json* cur = &value;
  if (cur->is_null()) *cur = Json::object();
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    Json& member = (*cur)[path[i]];
    if (!member.is_object()) member = Json::object();
    cur = &member;
  }
  (*cur)[path.back()] = std::move(new_value);
}

// Splits at the last "/p2p/", whose five characters are skipped: "/dns4/host/tcp/4001/p2p/QmX"
// gives the address "/dns4/host/tcp/4001" and the ID "QmX". Entries lacking either half are passed
// over.
std::vector<PeeringEntry> peering_from_bootstrap(const std::vector<std::string>& peers) {
  std::vector<PeeringEntry> out;
  for (const auto& peer : peers) {
    auto pos = peer.rfind("/p2p/");
    if (pos == std::string::npos || pos == 0) continue;
    std::string id = peer.substr(pos + 5);
    if (id.empty()) continue;
    out.push_back({peer.substr(0, pos), std::move(id)});
  }
  return out;
}

// Changes c in place and leaves members not named here as they were. Where a whole object is
// given, as for ConnMgr, its former members are lost. Running it again with the same peers gives
// the same result.
void apply_desktop_settings(Json& c, const std::vector<std::string>& peers) {
  set_json(c, {"Addresses", "API"}, std::string(kApiAddr));
  set_json(c, {"Addresses", "Gateway"}, std::string(kGatewayAddr));
  set_json(c, {"Addresses", "Swarm"}, Json::array({std::string(kSwarmAddr)}));
  set_json(c, {"API", "HTTPHeaders", "Access-Control-Allow-Origin"}, allowed_origins());
  set_json(c, {"API", "HTTPHeaders", "Access-Control-Allow-Methods"}, Json::array({"GET", "POST", "PUT"}));
  set_json(c, {"Swarm", "ConnMgr"}, Json{{"GracePeriod", "20s"}, {"HighWater", 40}, {"LowWater", 20}});
  set_json(c, {"Swarm", "DisableNatPortMap"}, false);
  set_json(c, {"Experimental", "FilestoreEnabled"}, true);
  set_json(c, {"Experimental", "Libp2pStreamMounting"}, true);
  set_json(c, {"AutoConf", "Enabled"}, true);
  set_json(c, {"Routing", "Type"}, "auto");
  set_json(c, {"AutoTLS", "Enabled"}, true);
  set_json(c, {"Swarm", "Transports", "Network", "Websocket"}, true);
  set_json(c, {"HTTPRetrieval", "Enabled"}, true);
  if (auto it = c.find("Routing"); it != c.end() && it->is_object()) it->erase("DelegatedRouters");
  set_json(c, {"Swarm", "RelayClient", "Enabled"}, true);
  set_json(c, {"Swarm", "EnableHolePunching"}, true);
  set_json(c, {"Addresses", "NoAnnounce"}, Json::array());
  set_json(c, {"Swarm", "AddrFilters"}, Json::array());
  set_json(c, {"Discovery", "MDNS", "Enabled"}, true);
  auto peering = peering_from_bootstrap(peers);
  // Without a usable peer the existing list stays; otherwise it is replaced, not extended, so
  // repeated runs do not make it grow.
  if (!peering.empty()) {
    Json list = Json::array();
    for (const auto& p : peering) list.push_back(Json{{"Addrs", Json::array({p.addr})}, {"ID", p.id}});
    set_json(c, {"Peering", "Peers"}, std::move(list));
  }
}

// Throws on a string that is not valid UTF-8, which configure_desktop_node catches.
std::string dump_config(const Json& config) { return config.dump(2, ' ', false); }

sidecar::Result<Json> read_repo_config(const fs::path& repo) {
  auto text = base::file::read_all(repo / "config");
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::unexpected(sidecar::err(kConfigUnusable));
    return std::unexpected(sidecar::err(fmt::format("{}: {}", kConfigUnusable, text.error().message())));
  }
  // The node program writes this file: its nesting is bounded as any of its
  // answers is. Invalid UTF-8 is refused as well, in the parser's words.
  auto parsed = shell::parse_json<Json>(*text);
  if (!parsed) {
    // The parser quotes the bytes it read last, which here may be the node's
    // private key: its words and position are kept, never those bytes.
    std::string reason = parsed.error().message;
    // The cut depends on the parser's exact wording, so a change to that text must be matched
    // here.
    if (const auto quoted = reason.find("; last read: "); quoted != std::string::npos) reason.resize(quoted);
    return std::unexpected(sidecar::err(fmt::format("{}: {}", kConfigUnusable, reason)));
  }
  return std::move(*parsed);
}

// Checks and changes the mode through one descriptor, so both act on the same file even if the
// name is replaced meanwhile. O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO of
// that name from hanging the open. A missing config counts as success, as there is nothing to
// protect.
sidecar::Result<void> secure_config(const fs::path& repo) {
  const fs::path file = repo / "config";
  base::file::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return {};
    return std::unexpected(sidecar::SidecarError::io(base::file::last_error()));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sidecar::SidecarError::io(base::file::last_error()));
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
    return std::unexpected(sidecar::SidecarError::io(base::file::last_error()));
  return {};
}

// Runs exe to its end without a time limit and collects both outputs. A non-zero exit is not an
// error here: status is the raw wait status, which the caller must take apart with WIFEXITED and
// WEXITSTATUS.
sidecar::Result<RunOutput> run_captured(const fs::path& exe, const std::vector<std::string>& args,
                                        const std::vector<std::pair<std::string, std::string>>& env) {
  // Environment: ours, with the given variables replaced.
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    // The '=' must follow the name directly, so IPFS_PATH does not also remove a variable called
    // IPFS_PATH_X.
    for (const auto& [name, value] : env)
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') replaced = true;
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& [name, value] : env) env_store.push_back(name + "=" + value);
  // Pointers are taken only once env_store is complete, since a later push_back could move the
  // strings.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_store;
  argv_store.push_back(exe.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(sidecar::SidecarError::io(base::file::last_error()));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    auto ec = base::file::last_error();
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(sidecar::SidecarError::io(ec));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Both dup2 actions must precede the closefrom below, which closes the original pipe ends in the
  // child.
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // Nothing else of this program's reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next: while one stays open, the reads below would never see
  // end of file and the loop would not finish.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(sidecar::SidecarError::io({rc, std::system_category()}));
  }

  RunOutput result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[8192];
  // Both pipes are drained together, because a child blocked on a full error pipe would never
  // finish the output being waited for. A finished pipe gets fd -1, which poll ignores.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(sidecar::SidecarError::io(base::file::last_error()));
  }
  result.status = status;
  return result;
}

// Restores the config's mode before looking at the run's result, since a failed run may have
// rewritten the file too. An exit other than 0, or death by a signal, becomes an error quoting the
// arguments and the error output.
sidecar::Result<RunOutput> run_ipfs(const fs::path& exe, const fs::path& repo, const std::vector<std::string>& args) {
  auto run = run_captured(exe, args, {{"IPFS_PATH", repo.string()}});
  // The node program rewrites config with its own mode (0644 for bootstrap edits).
  if (auto secured = secure_config(repo); !secured) return std::unexpected(secured.error());
  if (!run) return std::unexpected(run.error());
  auto& result = *run;
  const int status = result.status;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
    return std::unexpected(sidecar::err(
        fmt::format("ipfs {} failed: {}", joined, base::text::trim_ascii(base::text::lossy_utf8(result.err)))));
  }
  return result;
}

sidecar::Result<void> configure_desktop_node(const fs::path& exe, const fs::path& repo,
                                             const std::vector<std::string>& peers) {
  // A swarm.key confines the node to a private network, and repo_ready_to_stay_up would go on
  // refusing the repository while it exists.
  const fs::path swarm_key = repo / "swarm.key";
  struct stat st;
  if (::stat(swarm_key.c_str(), &st) == 0 && ::unlink(swarm_key.c_str()) != 0)
    return std::unexpected(
        sidecar::err(fmt::format("remove swarm.key: {}", sidecar::SidecarError::io(base::file::last_error()).text())));

  const fs::path config_path = repo / "config";
  // The result of init can be ignored because a config still missing is reported by the read that
  // follows.
  if (::stat(config_path.c_str(), &st) != 0) (void)run_ipfs(exe, repo, {"init"});

  auto config = read_repo_config(repo);
  if (!config) return std::unexpected(config.error());
  // A top level that is neither an object nor null cannot take the settings.
  if (!(config->is_object() || config->is_null()))
    return std::unexpected(sidecar::err(fmt::format("{}: not a JSON object", kConfigUnusable)));

  // The new text is written before the bootstrap commands run. They edit the same file, and
  // writing text from this earlier read after them would undo their work.
  apply_desktop_settings(*config, peers);
  std::string text;
  // The strings from config passed the parser's UTF-8 check, but peers were not checked here and
  // may make the dump throw.
  try {
    text = dump_config(*config);
  } catch (const Json::exception& e) {
    return std::unexpected(sidecar::err(fmt::format("kubo config json: {}", e.what())));
  }
  // config holds the node's private key: written private and durable, so a
  // crash never leaves an empty config and a lost identity.
  if (auto w = base::file::replace(repo / "config.tmp", config_path, text); !w)
    return std::unexpected(sidecar::SidecarError::io(w.error().code));

  (void)run_ipfs(exe, repo, {"bootstrap", "add", "--default"});
  for (const auto& peer : peers) (void)run_ipfs(exe, repo, {"bootstrap", "add", peer});
  // The runs' failures are ignored, but never a config left readable by others.
  return secure_config(repo);
}

// Tests for the three marks that apply_desktop_settings clears: mDNS switched off, and private
// ranges in NoAnnounce or AddrFilters. An absent mDNS setting does not count as off.
bool leftover_server_profile(const Json& c) {
  if (const Json* mdns = at_pointer(c, "/Discovery/MDNS/Enabled"); mdns && mdns->is_boolean() && !mdns->get<bool>())
    return true;
  return has_private_range(at_pointer(c, "/Addresses/NoAnnounce")) ||
         has_private_range(at_pointer(c, "/Swarm/AddrFilters"));
}

// Absent, null, [] and arrays without strings may stay; ["auto"] or a value that is not an array
// needs the rewrite, in which apply_desktop_settings erases the member.
bool delegated_routers_need_rewrite(const Json& c) {
  const Json* v = at_pointer(c, "/Routing/DelegatedRouters");
  if (!v || v->is_null()) return false;
  if (v->is_array()) {
    for (const auto& e : *v)
      if (e.is_string()) return true;
    return false;
  }
  return true;
}

std::string routing_type(const Json& c) {
  const Json* v = at_pointer(c, "/Routing/Type");
  if (v && v->is_string()) return v->get<std::string>();
  return "auto";
}

// An unreadable config counts as not ready. A setting added to apply_desktop_settings that a
// running node must already have needs its own test here.
bool repo_ready_to_stay_up(const fs::path& repo) {
  std::error_code ec;
  if (fs::is_regular_file(repo / "swarm.key", ec)) return false;
  auto c = read_repo_config(repo);
  if (!c) return false;
  // Only an explicit false fails this test, whereas the two experimental features below must be
  // present and true.
  if (const Json* v = at_pointer(*c, "/AutoConf/Enabled"); v && v->is_boolean() && !v->get<bool>()) return false;
  const Json* fsv = at_pointer(*c, "/Experimental/FilestoreEnabled");
  if (!fsv || !fsv->is_boolean() || !fsv->get<bool>()) return false;
  const Json* sm = at_pointer(*c, "/Experimental/Libp2pStreamMounting");
  if (!sm || !sm->is_boolean() || !sm->get<bool>()) return false;
  const Json* api = at_pointer(*c, "/Addresses/API");
  if (!api || !api->is_string() || api->get<std::string>() != kApiAddr) return false;
  if (delegated_routers_need_rewrite(*c)) return false;
  if (leftover_server_profile(*c)) return false;
  const std::string rt = lower_ascii(routing_type(*c));
  return rt == "dht" || rt == "autoclient" || rt == "auto";
}

}  // namespace kubo::config
