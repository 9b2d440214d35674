// The endpoint's operating-system side: the instance lock, the socket file and the peer check.

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "peer_credentials.hpp"
#include "tq_agentd/ipc_server.hpp"
#include "tq_ipc/endpoint.hpp"
#include "tq_ipc/socket.hpp"
#include "tq_platform/unique_handle.hpp"

namespace tq_agentd::ipc_server {
namespace {

IpcServerError io_error(int error, std::string_view what, const std::filesystem::path& path) {
  std::error_code code(error, std::generic_category());
  return IpcServerError::io(code, fmt::format("{} {}: {}", what, path.string(), code.message()));
}

}  // namespace

Listener::Listener(Listener&& other) noexcept
    : socket_fd_(std::exchange(other.socket_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      path_(std::move(other.path_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    reset();
    socket_fd_ = std::exchange(other.socket_fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Listener::~Listener() {
  reset();
}

void Listener::reset() noexcept {
  if (socket_fd_ >= 0) ::close(std::exchange(socket_fd_, -1));
  if (lock_fd_ >= 0) {
    // Only the lock holder may touch the socket file; it goes before the lock does.
    ::unlink(path_.c_str());
    ::close(std::exchange(lock_fd_, -1));
  }
}

int Listener::release_socket() noexcept {
  return std::exchange(socket_fd_, -1);
}

InstanceLock Listener::take_instance_lock() noexcept {
  return InstanceLock(std::exchange(lock_fd_, -1), path_);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), socket_path_(std::move(other.socket_path_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    socket_path_ = std::move(other.socket_path_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  reset();
}

void InstanceLock::reset() noexcept {
  if (fd_ < 0) return;
  ::unlink(socket_path_.c_str());
  ::close(std::exchange(fd_, -1));
}

void InstanceLock::hold_until_exit() noexcept {
  if (fd_ < 0) return;
  ::unlink(socket_path_.c_str());
  // The descriptor is close-on-exec and stays open: the lock goes with the process.
  fd_ = -1;
}

std::expected<Listener, IpcServerError> bind() {
  auto path = tq_ipc::agent_socket_path();
  if (!path) return std::unexpected(IpcServerError::io(path.error().code, path.error().message));
  return bind_at(*path);
}

std::expected<Listener, IpcServerError> bind_at(const std::filesystem::path& socket_path) {
  const std::filesystem::path lock_path = tq_ipc::lock_path_for(socket_path);
  tq_platform::UniqueHandle lock(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(io_error(errno, "could not open", lock_path));
  int locked;
  do {
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(IpcServerError::already_running());
    return std::unexpected(io_error(errno, "could not lock", lock_path));
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = socket_path.native();
  if (text.size() >= sizeof(address.sun_path))
    return std::unexpected(io_error(ENAMETOOLONG, "cannot bind", socket_path));
  std::memcpy(address.sun_path, text.data(), text.size());

  // With the lock held, a socket file at the path is a stale one of an agent that was killed.
  // Anything else there is not ours to delete.
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return std::unexpected(io_error(EEXIST, "not a socket, refusing to replace", socket_path));
    if (::unlink(socket_path.c_str()) != 0)
      return std::unexpected(io_error(errno, "could not remove the stale socket", socket_path));
  }

  tq_platform::UniqueHandle socket(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return std::unexpected(io_error(errno, "could not create", socket_path));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    return std::unexpected(io_error(errno, "could not bind", socket_path));
  // From here on the file is ours and goes when the listener does.
  Listener listener(socket.release(), lock.release(), socket_path);
  if (::chmod(socket_path.c_str(), 0600) != 0)
    return std::unexpected(io_error(errno, "could not restrict", socket_path));
  if (::listen(listener.socket_fd_, SOMAXCONN) != 0)
    return std::unexpected(io_error(errno, "could not listen on", socket_path));
  return listener;
}

namespace detail {

bool peer_is_current_user(int socket_fd) {
  const auto peer = tq_ipc::peer_credentials(socket_fd);
  return peer && peer->uid == tq_ipc::current_user_id();
}

}  // namespace detail
}  // namespace tq_agentd::ipc_server
