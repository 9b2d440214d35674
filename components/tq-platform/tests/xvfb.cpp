#include "xvfb.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tq_platform::testing {
namespace {

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_storage(extra_env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("DISPLAY=")) env_storage.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

}  // namespace

Xvfb::Xvfb(const std::string& geometry) : Xvfb(XvfbOptions{.geometry = geometry}) {}

Xvfb::Xvfb(XvfbOptions options) {
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
  std::vector<std::string> args{"Xvfb"};
  if (!options.display.empty()) args.push_back(options.display);
  // Without -noreset the server starts over whenever its last client leaves, and drops a
  // connection that arrives meanwhile: a test that opens a display just after another closed one
  // would find none.
  args.insert(args.end(), {"-displayfd", std::to_string(fds[1]), "-screen", "0", options.geometry,
                           "-nolisten", "tcp", "-noreset"});
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  pid_ = spawn(args, {}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  while (poll(&pfd, 1, 20000) > 0) {
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

Xvfb::~Xvfb() {
  stop();
}

void Xvfb::pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void Xvfb::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void Xvfb::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  kill(pid_, SIGCONT);  // a paused server only sees the SIGTERM once it runs
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::unique_ptr<Xvfb> start_on_spare_display(XvfbOptions options) {
  const int first = 600 + static_cast<int>(getpid() % 300);
  std::unique_ptr<Xvfb> server;
  for (int number = first; number < first + 50; ++number) {
    options.display = ":" + std::to_string(number);
    server = std::make_unique<Xvfb>(options);
    if (server->running()) break;  // a number already taken makes Xvfb end at once
  }
  return server;
}

int run_on_display(const std::string& display, std::initializer_list<std::string> argv) {
  const pid_t pid = spawn(std::vector<std::string>(argv), {"DISPLAY=" + display}, nullptr);
  if (pid <= 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tq_platform::testing
