#include "platform/single_instance.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "tq_core/async/as_tuple.hpp"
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

using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using asio::experimental::awaitable_operators::operator||;
using tq_core::async::kAwait;

// The arguments and the folder, read to the peer's end and dropped; at most 64 KiB of them.
asio::awaitable<void> read_to_end(Socket& peer) {
  char buffer[4096];
  std::size_t total = 0;
  while (total < (1u << 16)) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buffer), kAwait);
    if (ec) break;
    total += n;
  }
}

asio::awaitable<void> take_handover(Socket peer, std::function<void()> on_handover,
                                    milliseconds read_limit) {
  const auto credentials = tq_ipc::peer_credentials(peer.native_handle());
  if (!credentials || credentials->uid != tq_ipc::current_user_id()) co_return;
  asio::steady_timer limit(peer.get_executor(), read_limit);
  auto read = co_await (read_to_end(peer) || limit.async_wait(kAwait));
  (void)read;
  const char confirmation = '1';
  auto confirmed = co_await asio::async_write(peer, asio::buffer(&confirmation, 1), kAwait);
  (void)confirmed;
  on_handover();
}

// Each hand-over is a task of its own on the acceptor's strand: a slow one holds up no other.
asio::awaitable<void> accept_handovers(Acceptor acceptor, std::function<void()> on_handover,
                                       milliseconds read_limit) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, peer] = co_await acceptor.async_accept(kAwait);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // No descriptor left, or a connection gone before it was taken: try again a little later
      // rather than at once and for ever.
      pause.expires_after(milliseconds{100});
      auto paused = co_await pause.async_wait(kAwait);
      (void)paused;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), take_handover(std::move(peer), on_handover, read_limit),
                   asio::detached);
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

void SingleInstance::serve_handovers(asio::any_io_executor executor,
                                     std::function<void()> on_handover, milliseconds read_limit) {
  Acceptor acceptor(executor, asio::local::stream_protocol(), listener_.release());
  asio::co_spawn(executor,
                 accept_handovers(std::move(acceptor), std::move(on_handover), read_limit),
                 asio::detached);
}

}  // namespace tolvenar_desktop::platform
