// Starting a program detached: what it inherits, and what a program that cannot start gives.
// Stopping the agent: how long its orderly stop is given before it is forced.
#include "platform/process.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/engine_environment.hpp"
#include "support/scripted_agent.hpp"
#include "tq_ipc/endpoint.hpp"

namespace tolvenar_desktop::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts a shell script detached that writes what `commands` print into a report file, renamed
// into place when complete, and returns the report: empty when the script could not start or
// wrote nothing within 5 s.
std::string report_of_detached(const testing::RuntimeDir& dir, std::string_view commands) {
  const fs::path report = dir.path() / "report";
  const fs::path program = dir.path() / "fake-agent";
  std::ofstream(program) << "#!/bin/sh\n{ " << commands << "; } > \"$TQ_REPORT.tmp\"\n"
                         << "mv \"$TQ_REPORT.tmp\" \"$TQ_REPORT\"\n";
  fs::permissions(program, fs::perms::owner_all);
  ::setenv("TQ_REPORT", report.c_str(), 1);
  if (!spawn_detached(program)) return {};
  for (int i = 0; i < 500 && !fs::exists(report); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return read_all(report);
}

TEST(SpawnDetached, TheProgramGetsItsOwnSessionNullStreamsAndNoOtherDescriptor) {
  testing::RuntimeDir dir;
  // Descriptors of this process that a careless start would pass on.
  const int file = ::open("/dev/zero", O_RDONLY);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);

  // Its descriptors (the shell's own, not those of a command it runs), its session and what its
  // standard input and error are.
  const std::string text =
      report_of_detached(dir,
                         "ls /proc/$$/fd; echo sid=$(cut -d' ' -f6 /proc/$$/stat); "
                         "readlink /proc/$$/fd/0 /proc/$$/fd/2");
  ASSERT_FALSE(text.empty());

  std::istringstream lines(text);
  std::vector<std::string> fds;
  std::string sid, stdin_target, stderr_target;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("sid=")) {
      sid = line.substr(4);
      std::getline(lines, stdin_target);
      std::getline(lines, stderr_target);
      break;
    }
    fds.push_back(line);
  }
  EXPECT_NE(sid, std::to_string(::getsid(0))) << "a session of its own";
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_EQ(stderr_target, "/dev/null");
  for (int fd : {file, sockets[0], sockets[1]})
    EXPECT_EQ(std::find(fds.begin(), fds.end(), std::to_string(fd)), fds.end())
        << "descriptor " << fd << " was inherited: " << text;
  ::close(file);
  ::close(sockets[0]);
  ::close(sockets[1]);
}

TEST(SpawnDetached, AProgramThatCannotStartGivesTheSystemsText) {
  testing::RuntimeDir dir;
  const fs::path not_executable = dir.path() / "tolvenar-agentd";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(spawn_detached(dir.path() / "missing").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(spawn_detached(not_executable).error(), "Permission denied (os error 13)");
}

// The web engine's switches are this process's only: a program started for the user sees the
// value the desktop was given, or none where it had none.
TEST(SpawnDetached, TheProgramGetsTheEnvironmentGivenNotTheEngineSwitches) {
  testing::RuntimeDir dir;
  ::setenv("GDK_GL", "always", 1);
  ::unsetenv("JSC_useJIT");
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");

  set_engine_switches();
  EXPECT_STREQ(std::getenv("JSC_useJIT"), "0");
  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
  EXPECT_EQ(report_of_detached(dir,
                               "echo \"${JSC_useJIT-none} ${GDK_GL-none} "
                               "${WEBKIT_DISABLE_DMABUF_RENDERER-none}\""),
            "none always none\n");
}

// A restart stops the agent with SIGTERM and forces an end only once the agent's own bound on its
// orderly stop has passed: a stop that keeps that promise is never cut short. The stand-in is
// this test program (the program the socket's server must be), forked, listening at the socket.
TEST(StopSocketServer, GivesTheAgentItsStopBoundBeforeItForcesAnEnd) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> stop_takes;  // none: SIGTERM is ignored
  };
  const Case cases[] = {
      {"a stop that keeps the bound", tq_ipc::AGENT_STOP_BOUND - 400ms},
      {"a stop that never comes", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RuntimeDir dir;
    const fs::path stopped_marker = dir.path() / "stopped";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      if (c.stop_takes)
        ::sigprocmask(SIG_BLOCK, &term, nullptr);
      else
        ::signal(SIGTERM, SIG_IGN);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, dir.socket_path().c_str(), sizeof(address.sun_path) - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
          ::listen(fd, 4) != 0)
        ::_exit(2);
      (void)!::write(ready[1], "r", 1);
      if (!c.stop_takes)
        for (;;) ::pause();
      int signal = 0;
      ::sigwait(&term, &signal);
      const auto ms = c.stop_takes->count();
      const timespec pause{ms / 1000, (ms % 1000) * 1'000'000};
      ::nanosleep(&pause, nullptr);
      ::close(::open(stopped_marker.c_str(), O_CREAT | O_WRONLY, 0600));
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    auto stopped = stop_endpoint_server(dir.socket_path(), current_executable().value(),
                                        tq_ipc::AGENT_STOP_BOUND);
    EXPECT_TRUE(stopped.has_value()) << stopped.error();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_EQ(killed, !c.stop_takes);
    EXPECT_EQ(fs::exists(stopped_marker), c.stop_takes.has_value());
  }
}

}  // namespace
}  // namespace tolvenar_desktop::platform
