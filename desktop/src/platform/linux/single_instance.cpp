#include "platform/single_instance.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "tq_core/io_error.hpp"
#include "tq_ipc/socket.hpp"

namespace tolvenar_desktop::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string failure(std::string_view what, const fs::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " +
         tq_core::system_error_text(std::error_code(error, std::system_category()));
}

std::expected<sockaddr_un, std::string> address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path))
    return std::unexpected(failure("cannot use", path, ENAMETOOLONG));
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

// Waits until `fd` is ready for `events`, at most `limit`.
bool ready(int fd, short events, milliseconds limit) {
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (n < 0 && errno == EINTR);
  return n > 0;
}

std::expected<Fd, std::string> listen_at(const fs::path& path) {
  auto address = address_of(path);
  if (!address) return std::unexpected(address.error());
  // The lock is held: a socket left at the path is one of an instance that was killed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(failure("not a socket:", path, EEXIST));
    if (::unlink(path.c_str()) != 0) return std::unexpected(failure("cannot remove", path, errno));
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(failure("cannot create", path, errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(fd.get(), 8) != 0)
    return std::unexpected(failure("cannot listen at", path, errno));
  return fd;
}

// The second launch's side: connect (retrying while the first has the lock but no socket yet),
// send the arguments and the folder, wait for the confirmation.
std::expected<void, std::string> hand_over(const fs::path& path, const std::string& message,
                                           milliseconds patience) {
  auto address = address_of(path);
  if (!address) return std::unexpected(address.error());
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int last_error = 0;
  while (true) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(failure("cannot create a socket for", path, errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      const auto peer = tq_ipc::peer_credentials(fd.get());
      if (!peer || peer->uid != tq_ipc::current_user_id())
        return std::unexpected(failure("another user listens at", path, EPERM));
      if (::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(message.size()) ||
          ::shutdown(fd.get(), SHUT_WR) != 0)
        return std::unexpected(failure("cannot hand over through", path, errno));
      char confirmed = 0;
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (ready(fd.get(), POLLIN, std::max(left, milliseconds{500})) &&
          ::recv(fd.get(), &confirmed, 1, 0) == 1)
        return {};
      return std::unexpected(failure("no confirmation of the hand-over through", path, ETIMEDOUT));
    }
    last_error = errno;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(failure("the running instance does not answer at", path, last_error));
    std::this_thread::sleep_for(milliseconds{50});
  }
}

}  // namespace

std::expected<SingleInstance, std::string> SingleInstance::claim(const fs::path& dir,
                                                                 std::string_view app_id,
                                                                 std::span<const std::string> args,
                                                                 const std::string& cwd,
                                                                 milliseconds patience) {
  const fs::path lock_path = dir / (std::string(app_id) + ".lock");
  const fs::path socket_path = dir / (std::string(app_id) + ".sock");
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(failure("cannot open", lock_path, errno));
  int locked;
  do locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    auto listener = listen_at(socket_path);
    if (!listener) return std::unexpected(listener.error());
    return SingleInstance(Role::First, std::move(lock), std::move(*listener));
  }
  if (errno != EWOULDBLOCK) return std::unexpected(failure("cannot lock", lock_path, errno));
  // Each argument and the folder end with a NUL byte; the receiver reads them and ignores them.
  std::string message;
  for (const auto& arg : args) message.append(arg).push_back('\0');
  message.append(cwd).push_back('\0');
  if (auto handed = hand_over(socket_path, message, patience); !handed)
    return std::unexpected(handed.error());
  return SingleInstance(Role::HandedOver, Fd(), Fd());
}

bool SingleInstance::accept_handover() {
  Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (peer.get() < 0) return false;
  const auto credentials = tq_ipc::peer_credentials(peer.get());
  if (!credentials || credentials->uid != tq_ipc::current_user_id()) return false;
  // The arguments are read to their end (bounded in size and time) and dropped.
  char buffer[4096];
  std::size_t total = 0;
  while (total < (1u << 16) && ready(peer.get(), POLLIN, milliseconds{1'000})) {
    const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  const char confirmation = '1';
  return ::send(peer.get(), &confirmation, 1, MSG_NOSIGNAL) == 1;
}

}  // namespace tolvenar_desktop::platform
