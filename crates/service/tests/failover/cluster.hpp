// The failover tests' view of the cluster that ctest's fixture postgres_cluster starts
// (scripts/postgres_cluster.sh): its connection string, and the script's commands that promote,
// stop and rebuild its nodes; and a loopback firewall rule that makes a node fall silent.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace service::db::failover {

// Runs `program` with `arguments` (no shell) and returns what it printed on its standard output;
// its standard error goes to the test's. Throws std::runtime_error naming the command when it
// cannot be started or does not exit with 0.
inline std::string run_command(const std::vector<std::string>& command) {
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0 ||
      posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO) != 0) {
    throw std::runtime_error("posix_spawn_file_actions failed");
  }
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& argument : command) {
    argv.push_back(
        const_cast<char*>(argument.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  std::string printed;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(output[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
      printed.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
  }
  close(output[0]);
  std::string shown;
  for (const std::string& argument : command) {
    shown += (shown.empty() ? "" : " ") + argument;
  }
  if (spawned != 0) {
    throw std::runtime_error("cannot run " + shown + ": " + std::strerror(spawned));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::runtime_error("waitpid for " + shown + ": " + std::strerror(errno));
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(shown + " failed (status " + std::to_string(status) + ")");
  }
  while (!printed.empty() && printed.back() == '\n') {
    printed.pop_back();
  }
  return printed;
}

class Cluster {
 public:
  // The fixture's cluster, or nothing where the fixture started none (PostgreSQL's server
  // programs are not installed).
  static std::optional<Cluster> from_environment() {
    const char* state = std::getenv("POSTGRES_CLUSTER_STATE");  // NOLINT(concurrency-mt-unsafe)
    if (state == nullptr || *state == '\0') {
      return std::nullopt;
    }
    std::ifstream folder_file(std::filesystem::path(state) / "folder");
    std::ifstream conninfo_file(std::filesystem::path(state) / "conninfo");
    Cluster cluster;
    cluster.state_ = state;
    if (!std::getline(folder_file, cluster.folder_) ||
        !std::getline(conninfo_file, cluster.conninfo_)) {
      return std::nullopt;
    }
    return cluster;
  }

  // "host=127.0.0.1,127.0.0.1 port=A,B dbname=… passfile=…": both nodes, node a first.
  const std::string& conninfo() const { return conninfo_; }
  // The fixture's folder of state, whose file nft lists the firewall tables its cleanup deletes.
  const std::filesystem::path& state() const { return state_; }

  std::string primary() const { return script({"primary", folder_}); }
  static std::string other(const std::string& node) { return node == "a" ? "b" : "a"; }
  std::string port(const std::string& node) const { return script({"port", folder_, node}); }
  // The connection string of `node` alone, taking whatever session it offers.
  std::string conninfo_of(const std::string& node) const {
    return "host=127.0.0.1 port=" + port(node) + " dbname=service_test passfile=" + folder_ +
           "/pgpass target_session_attrs=any";
  }

  void promote(const std::string& node) const { script({"promote", folder_, node}); }
  // `how`: "fast" (graceful), "immediate" (pg_ctl stop -m immediate) or "kill" (SIGKILL).
  void halt(const std::string& node, const std::string& how) const {
    script({"halt", folder_, node, how});
  }
  void resume(const std::string& node) const { script({"resume", folder_, node}); }
  void rebuild(const std::string& node) const { script({"rebuild", folder_, node}); }
  // `how`: "pause" or "resume" the standby `node`'s replay; it goes on receiving WAL.
  void replay(const std::string& node, const std::string& how) const {
    script({"replay", folder_, node, how});
  }
  // The standby `node` stops streaming and the primary stops waiting for it, until it is rebuilt.
  void detach(const std::string& node) const { script({"detach", folder_, node}); }

 private:
  Cluster() = default;

  std::string script(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), POSTGRES_CLUSTER_SCRIPT);
    return run_command(arguments);
  }

  std::filesystem::path state_;
  std::string folder_;
  std::string conninfo_;
};

// Drops every packet to and from one TCP port on loopback, as a crashed host or a cut cable
// would: nothing answers and nothing closes. The rule lives in an nftables table of its own,
// deleted when the object goes, and listed in the fixture's state so that its cleanup deletes it
// if this process dies first. REQUIRES: root (CAP_NET_ADMIN) and the nft program.
class SilencedPort {
 public:
  SilencedPort(const Cluster& cluster, const std::string& port)
      : table_("service_failover_" + std::to_string(getpid())) {
    {
      std::ofstream listed(cluster.state() / "nft", std::ios::app);
      listed << table_ << '\n';
      if (!listed.flush()) {
        throw std::runtime_error("cannot list the firewall table in " +
                                 (cluster.state() / "nft").string());
      }
    }
    run_command({"nft", "add", "table", "inet", table_});
    try {
      run_command({"nft", "add", "chain", "inet", table_, "output",
                   "{ type filter hook output priority 0 ; }"});
      for (const char* direction : {"dport", "sport"}) {
        run_command({"nft", "add", "rule", "inet", table_, "output", "oif", "lo", "tcp", direction,
                     port, "drop"});
      }
    } catch (...) {
      lift();
      throw;
    }
  }
  SilencedPort(const SilencedPort&) = delete;
  SilencedPort& operator=(const SilencedPort&) = delete;
  ~SilencedPort() { lift(); }

  // Deletes the rule; the port answers again. Idempotent.
  void lift() noexcept {
    if (lifted_) {
      return;
    }
    try {
      run_command({"nft", "delete", "table", "inet", table_});
      lifted_ = true;
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the fixture's cleanup
    }
  }

 private:
  std::string table_;
  bool lifted_ = false;
};

}  // namespace service::db::failover
