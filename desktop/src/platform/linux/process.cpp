#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include "platform/engine_environment.hpp"
#include "platform/linux/fd.hpp"
#include "platform/process.hpp"
#include "tq_core/io_error.hpp"
#include "tq_ipc/socket.hpp"

namespace tolvenar_desktop::platform {
namespace {

namespace fs = std::filesystem;

std::string os_text(int error) {
  return tq_core::system_error_text(std::error_code(error, std::system_category()));
}

// Runs in the forked child, where only async-signal-safe calls are allowed: the second child
// runs the program and reports a failed exec through `report`.
[[noreturn]] void detach_and_exec(const char* path, char* const* envp, int report) {
  if (::setsid() < 0) ::_exit(126);
  const pid_t grandchild = ::fork();
  if (grandchild != 0) ::_exit(grandchild < 0 ? 126 : 0);
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  }
  // Nor its blocked or ignored signals: the agent must see SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  // Nothing of this process passes to the agent but the report pipe, which closes on exec.
  if (::dup2(report, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) ::_exit(127);
  ::close_range(4, ~0U, 0);
  char* argv[] = {const_cast<char*>(path), nullptr};
  ::execve(path, argv, envp);
  const int error = errno;
  (void)!::write(3, &error, sizeof error);
  ::_exit(127);
}

bool same_program(pid_t pid, const fs::path& program) {
  const std::string exe = fmt::format("/proc/{}/exe", pid);
  std::error_code ec;
  // Same file, or (once the file was replaced) the same path the kernel remembers.
  struct stat running {
  }, expected{};
  if (::stat(exe.c_str(), &running) == 0 && ::stat(program.c_str(), &expected) == 0 &&
      running.st_dev == expected.st_dev && running.st_ino == expected.st_ino)
    return true;
  std::string target = fs::read_symlink(exe, ec).string();
  if (ec) return false;
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return fs::weakly_canonical(program, ec) == fs::path(target);
}

bool wait_for_end(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

std::unexpected<std::string> cannot_stop(std::string_view why) {
  return std::unexpected(fmt::format("could not stop the Tolvenar agent: {}", why));
}

}  // namespace

std::expected<fs::path, std::string> current_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(tq_core::system_error_text(ec));
  return path;
}

std::expected<void, std::string> spawn_detached(const fs::path& program) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
  Fd read_end(report[0]);
  const std::string path = program.string();
  // Built before the fork: the child may only make async-signal-safe calls.
  std::vector<std::string> entries = user_environment();
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[1]);
    return std::unexpected(os_text(error));
  }
  if (child == 0) detach_and_exec(path.c_str(), envp.data(), report[1]);
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe ends when the program has been started (closed on exec) or has failed to start.
  int error = 0;
  ssize_t got;
  do {
    got = ::read(read_end.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof error) return std::unexpected(os_text(error));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(std::string("the agent could not be detached from the desktop"));
  return {};
}

std::expected<void, std::string> stop_endpoint_server(const fs::path& socket_path,
                                                    const fs::path& program,
                                                    std::chrono::milliseconds grace) {
  pid_t pid = 0;
  {
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return cannot_stop(os_text(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.native().size() >= sizeof(address.sun_path))
      return cannot_stop(os_text(ENAMETOOLONG));
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      const int error = errno;
      // Nobody serves the socket: no agent runs.
      if (error == ENOENT || error == ECONNREFUSED) return {};
      return cannot_stop(os_text(error));
    }
    const auto peer = tq_ipc::peer_credentials(socket.get());
    if (!peer) return cannot_stop("the system cannot tell which process serves its socket");
    if (peer->uid != tq_ipc::current_user_id())
      return cannot_stop(
          fmt::format("the process serving its socket (pid {}) runs as another user", peer->pid));
    pid = peer->pid;
  }
  // The descriptor pins the process: signals sent through it cannot reach a later process that
  // has been given the same pid.
  Fd pidfd(::pidfd_open(pid, 0));
  if (pidfd.get() < 0) {
    if (errno == ESRCH) return {};
    return cannot_stop(os_text(errno));
  }
  if (!same_program(pid, program))
    return cannot_stop(
        fmt::format("the process serving its socket (pid {}) is not {}", pid, program.string()));
  if (::pidfd_send_signal(pidfd.get(), SIGTERM, nullptr, 0) != 0) {
    if (errno == ESRCH) return {};
    return cannot_stop(os_text(errno));
  }
  if (wait_for_end(pidfd.get(), grace)) return {};
  if (::pidfd_send_signal(pidfd.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    return cannot_stop(os_text(errno));
  if (wait_for_end(pidfd.get(), grace)) return {};
  return cannot_stop(fmt::format("pid {} did not end", pid));
}

}  // namespace tolvenar_desktop::platform
