// A PostgreSQL server of the test's own, for tests that stop and start it or need roles the
// shared test server cannot give: initdb into a temporary folder and pg_ctl from
// `pg_config --bindir`, listening only on a Unix socket in that folder, with trust logins on it
// (the folder is its owner's alone) and prepared transactions allowed. Run as root, the server runs
// as the `postgres` user, which initdb requires.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace service::db {

class PostgresServer {
 public:
  // Why no server of the test's own can be had here, or nothing when one can.
  static std::optional<std::string> unavailable() {
    const std::string bindir = server_programs();
    if (bindir.empty()) {
      return "skipped: PostgreSQL's server programs (initdb and pg_ctl in `pg_config --bindir`) "
             "are not installed";
    }
    if (geteuid() == 0 && getpwnam("postgres") == nullptr) {
      return "skipped: run as root, the test's own PostgreSQL server needs a `postgres` user";
    }
    return std::nullopt;
  }

  // Makes a new database cluster and starts its server. REQUIRES: !unavailable().
  PostgresServer() : bindir_(server_programs()) {
    // The server outlives pg_ctl, its parent; as the nearest subreaper this process inherits it
    // and can wait for it after a SIGKILL, whatever process 1 does with orphans.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      throw std::runtime_error("prctl(PR_SET_CHILD_SUBREAPER) failed");
    }
    if (geteuid() == 0) {
      const passwd* user = getpwnam("postgres");
      if (user == nullptr || chown(folder_.path().c_str(), user->pw_uid, user->pw_gid) != 0) {
        throw std::runtime_error("cannot give " + folder_.path().string() + " to postgres");
      }
    }
    as_server({bindir_ + "/initdb", "-D", data(), "-U", "postgres", "--auth-local=trust",
               "--auth-host=reject", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"});
    start();
  }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  ~PostgresServer() {
    try {
      if (std::filesystem::exists(data() + "/postmaster.pid")) {
        stop("immediate");
      }
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the folder goes anyway
    }
    reap();
  }

  // Starts the server and waits until it takes connections. A server killed a moment ago may
  // still have processes that hold its shared memory; they end by themselves, so it tries again.
  void start() {
    for (int attempt = 0;; ++attempt) {
      reap();
      if (run_as_server({bindir_ + "/pg_ctl", "start", "-D", data(), "-w", "-l",
                         folder_.path() / "server.log", "-o",
                         "-c listen_addresses='' -c max_prepared_transactions=4 -k " +
                             folder_.path().string()}) == 0) {
        return;
      }
      if (attempt == 50) {
        throw std::runtime_error("the test's PostgreSQL server did not start; see " +
                                 (folder_.path() / "server.log").string());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // pg_ctl stop -m `mode` ("fast", "immediate"), waiting until the server has stopped.
  void stop(const std::string& mode) {
    as_server({bindir_ + "/pg_ctl", "stop", "-D", data(), "-m", mode, "-w"});
    reap();
  }

  // SIGKILL to the server's main process (the postmaster), and waits until it and the processes
  // it had started have gone: each of those ends by itself once it notices its postmaster's
  // death, and until then a session it serves still answers.
  void kill_postmaster() {
    std::ifstream lock_file(data() + "/postmaster.pid");
    pid_t postmaster = 0;
    if (!(lock_file >> postmaster) || postmaster <= 0) {
      throw std::runtime_error("no postmaster.pid in " + data());
    }
    const std::vector<pid_t> children = children_of(postmaster);
    if (::kill(postmaster, SIGKILL) != 0) {
      throw std::runtime_error("kill(SIGKILL) of the postmaster failed");
    }
    int status = 0;
    if (waitpid(postmaster, &status, 0) != postmaster) {
      throw std::runtime_error("the killed postmaster was not this process's to wait for");
    }
    // Orphans now, and so this subreaper's children.
    for (const pid_t child : children) {
      waitpid(child, &status, 0);
    }
  }

  // The connection string of `user` on `database`, with `options` (e.g. "-csearch_path=s").
  // Its connect_timeout is a minute, not the store's 10 s: on two cores shared with a build or
  // stress-ng, a backend of a server that has just started has been seen to take longer than 10 s
  // to answer, and these tests judge the store's handling of a server that stops, never of one
  // that is slow to answer (a stopped server's socket refuses at once).
  std::string conninfo(const std::string& user = "postgres",
                       const std::string& options = {}) const {
    std::string conninfo =
        "host=" + folder_.path().string() + " dbname=postgres connect_timeout=60 user=" + user;
    if (!options.empty()) {
      conninfo += " options='" + options + "'";
    }
    return conninfo;
  }

 private:
  // The folder of the server programs, or "" when they are not installed.
  static std::string server_programs() {
    int ends[2];
    if (pipe(ends) != 0) {
      return {};
    }
    const pid_t child = fork();
    if (child == 0) {
      dup2(ends[1], STDOUT_FILENO);
      close(ends[0]);
      close(ends[1]);
      execlp("pg_config", "pg_config", "--bindir", nullptr);
      _exit(127);
    }
    close(ends[1]);
    std::string out;
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(ends[0], buffer, sizeof buffer)) > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
    }
    close(ends[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return {};
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
      out.pop_back();
    }
    for (const char* program : {"/initdb", "/pg_ctl", "/postgres"}) {
      if (access((out + program).c_str(), X_OK) != 0) {
        return {};
      }
    }
    return out;
  }

  // Runs `argv` as the server's user (postgres when this process is root), its output appended
  // to the folder's programs.log; returns its exit status (-1 when it did not exit).
  int run_as_server(std::vector<std::string> argv) const {
    if (geteuid() == 0) {
      argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    }
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (std::string& argument : argv) {
      pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    const std::string log = (folder_.path() / "programs.log").string();
    const pid_t child = fork();
    if (child == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
      }
      execvp(pointers[0], pointers.data());
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
      return -1;
    }
    return WEXITSTATUS(status);
  }

  void as_server(std::vector<std::string> argv) const {
    const std::string program = argv.at(0);
    if (run_as_server(std::move(argv)) != 0) {
      throw std::runtime_error(program + " failed; see " +
                               (folder_.path() / "programs.log").string());
    }
  }

  // The processes whose parent is `parent`.
  static std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      // /proc/<pid>/stat: pid (command) state ppid …; the command may hold spaces.
      std::ifstream stat_file(entry.path() / "stat");
      const std::string stat((std::istreambuf_iterator<char>(stat_file)),
                             std::istreambuf_iterator<char>());
      const std::size_t after_command = stat.rfind(')');
      if (after_command == std::string::npos) {
        continue;
      }
      std::istringstream fields(stat.substr(after_command + 1));
      std::string state;
      pid_t ppid = 0;
      if (fields >> state >> ppid && ppid == parent) {
        children.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    return children;
  }

  // Waits for every child that has ended: the server's processes, inherited as a subreaper.
  static void reap() {
    int status = 0;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
  }

  std::string data() const { return (folder_.path() / "data").string(); }

  TempDir folder_;
  std::string bindir_;
};

}  // namespace service::db
