#include "tq_agent_harness/private_session.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tq_agent_harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[noreturn]] void session_fail(const std::string& what) {
  throw std::runtime_error("private session bus: " + what + ": " + std::strerror(errno));
}

// A child that dies with this process (it is started from the test's main thread), so that no
// bus or keyring outlives a test that crashed.
struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input, when asked for
  int out = -1;  // the child's standard output, when asked for
};

Child start(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides,
            bool with_input, bool with_output) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (with_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) session_fail("pipe");
  if (with_output && ::pipe2(out_pipe, O_CLOEXEC) != 0) session_fail("pipe");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) session_fail("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(with_input ? in_pipe[0] : null, 0);
    ::dup2(with_output ? out_pipe[1] : null, 1);
    ::dup2(null, 2);
    for (const auto& entry : env_overrides) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  Child child{.pid = pid};
  if (with_input) {
    ::close(in_pipe[0]);
    child.in = in_pipe[1];
  }
  if (with_output) {
    ::close(out_pipe[1]);
    child.out = out_pipe[0];
  }
  return child;
}

std::string read_all(int fd) {
  std::string text;
  std::array<char, 512> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  wait_for(pid);
}

class Session {
 public:
  Session() {
    std::string pattern = (fs::temp_directory_path() / "tq-session.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) session_fail("mkdtemp");
    root_ = pattern;

    // The bus prints its address on its standard output once it listens.
    Child bus = start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                      {}, false, true);
    bus_ = bus.pid;
    std::string line;
    char c = 0;
    while (::read(bus.out, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(bus.out);
    if (line.empty()) session_fail("dbus-daemon gave no address");
    address_ = line;

    const std::vector<std::string> env = {
        "DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + root_.string(),
        "XDG_DATA_HOME=" + root_.string(), "XDG_RUNTIME_DIR=" + root_.string()};
    Child keyring =
        start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
              true, false);
    keyring_ = keyring.pid;
    constexpr std::string_view kPassword = "tq-test-keyring";
    if (::write(keyring.in, kPassword.data(), kPassword.size()) < 0) session_fail("write");
    ::close(keyring.in);
    if (!wait_until_the_secret_service_answers()) session_fail("the Secret Service did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  ~Session() {
    end(keyring_);
    end(bus_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const std::string& address() const { return address_; }

 private:
  bool wait_until_the_secret_service_answers() const {
    for (int i = 0; i < 200; ++i) {
      Child ask = start({"dbus-send", "--bus=" + address_, "--print-reply",
                         "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                        {}, false, true);
      const std::string reply = read_all(ask.out);
      wait_for(ask.pid);
      if (reply.find("boolean true") != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  fs::path root_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

}  // namespace

const std::string& private_session_bus() {
  static const Session session;
  return session.address();
}

}  // namespace tq_agent_harness
