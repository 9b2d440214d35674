#include "tq_ipc/named_pipe.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <windows.h>
// sddl.h uses the types of windows.h.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <sddl.h>

#include "tq_core/async/blocking.hpp"
#include "tq_core/io_error.hpp"
#include "tq_core/wide_text.hpp"

namespace tq_ipc::named_pipe {
namespace {

std::error_code last_error() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

struct HandleClose {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
struct LocalFree_ {
  void operator()(void* p) const { LocalFree(p); }
};

// The TOKEN_USER of a process (its user's SID), in a buffer of its own.
std::expected<std::vector<unsigned char>, std::error_code> token_user(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::unexpected(last_error());
  const std::unique_ptr<void, HandleClose> token(raw_token);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return std::unexpected(last_error());
  return buffer;
}

PSID sid_of(std::vector<unsigned char>& user) {
  return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// "DOMAIN\name" of an account, else its SID's text.
std::string account_text(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use))
    return tq_core::text::from_wide(std::wstring(domain) + L"\\" + name);
  wchar_t* raw_sid = nullptr;
  if (!ConvertSidToStringSidW(sid, &raw_sid)) return "an unknown account";
  const std::unique_ptr<void, LocalFree_> owned(raw_sid);
  return tq_core::text::from_wide(raw_sid);
}

// "D:P(A;;GA;;;<the user's SID>)(A;;GA;;;SY)": full access for this user and the system account,
// nothing for anyone else, and nothing inherited from elsewhere.
std::expected<std::unique_ptr<void, LocalFree_>, std::error_code> user_only_descriptor() {
  auto user = token_user(GetCurrentProcess());
  if (!user) return std::unexpected(user.error());
  wchar_t* raw_sid = nullptr;
  if (!ConvertSidToStringSidW(sid_of(*user), &raw_sid)) return std::unexpected(last_error());
  const std::unique_ptr<void, LocalFree_> sid(raw_sid);
  const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(raw_sid) + L")(A;;GA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return std::unexpected(last_error());
  return std::unique_ptr<void, LocalFree_>(descriptor);
}

}  // namespace

std::expected<std::wstring, std::error_code> pipe_path(std::string_view endpoint_name) {
  if (endpoint_name.find('\0') != std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return L"\\\\.\\pipe\\" + tq_core::text::to_wide(endpoint_name);
}

std::expected<void*, std::error_code> create_instance_handle(const std::wstring& path, bool first) {
  auto descriptor = user_only_descriptor();
  if (!descriptor) return std::unexpected(descriptor.error());
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor->get();
  attributes.bInheritHandle = FALSE;
  const DWORD open_mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE handle = CreateNamedPipeW(path.c_str(), open_mode,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, 512, 512, 0, &attributes);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return handle;
}

std::expected<Stream, std::error_code> adopt(const asio::any_io_executor& executor, void* handle) {
  Stream stream(executor);
  std::error_code ec;
  stream.assign(handle, ec);
  if (ec) {
    CloseHandle(handle);
    return std::unexpected(ec);
  }
  return stream;
}

std::expected<unsigned long, std::error_code> server_process_id(void* pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return std::unexpected(last_error());
  return pid;
}

std::optional<ServerUser> server_user(void* pipe) {
  auto pid = server_process_id(pipe);
  if (!pid) return std::nullopt;
  const std::unique_ptr<void, HandleClose> process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!process) return std::nullopt;
  auto server = token_user(process.get());
  auto own = token_user(GetCurrentProcess());
  if (!server || !own) return std::nullopt;
  return ServerUser{EqualSid(sid_of(*server), sid_of(*own)) != FALSE,
                    account_text(sid_of(*server))};
}

std::expected<void, std::string> check_server_user(void* pipe) {
  const auto user = server_user(pipe);
  if (!user) return std::unexpected("the system cannot tell who runs the process at the pipe");
  if (user->is_this_user) return {};
  return std::unexpected("the process at the pipe runs as " + user->account + ", not as this user");
}

std::expected<Stream, std::error_code> create_instance(const asio::any_io_executor& executor,
                                                       const std::wstring& path, bool first) {
  auto handle = create_instance_handle(path, first);
  if (!handle) return std::unexpected(handle.error());
  return adopt(executor, *handle);
}

namespace {

// ConnectNamedPipe as an Asio operation on the instance's completion port.
template <typename Token>
auto async_wait_for_client(Stream& instance, Token&& token) {
  auto initiate = [&instance](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::windows::overlapped_ptr overlapped(instance.get_executor(), std::move(handler));
    const HANDLE pipe = instance.native_handle();
    OVERLAPPED* const pending = overlapped.get();
    const BOOL ok = ConnectNamedPipe(pipe, pending);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (error == ERROR_IO_PENDING) {
      // A cancelled wait ends through the completion port too, as aborted. The system matches the
      // request by its address only, so a cancellation that comes after the end touches nothing.
      if (slot.is_connected())
        slot.assign([pipe, pending](asio::cancellation_type) { CancelIoEx(pipe, pending); });
      overlapped.release();  // completes through the I/O completion port
    } else if (error == ERROR_PIPE_CONNECTED || error == ERROR_SUCCESS) {
      overlapped.complete(std::error_code(), 0);  // the client came before the wait
    } else {
      overlapped.complete(std::error_code(static_cast<int>(error), std::system_category()), 0);
    }
  };
  return asio::async_initiate<Token, void(std::error_code, std::size_t)>(initiate, token);
}

}  // namespace

asio::awaitable<std::error_code> wait_for_client(Stream& instance) {
  auto [ec, n] =
      co_await async_wait_for_client(instance, asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<std::expected<Stream, EndpointError>> connect(
    asio::any_io_executor executor, asio::any_io_executor blocking, std::wstring path,
    std::optional<std::chrono::steady_clock::time_point> busy_deadline) {
  const auto open = [](const std::wstring& path) -> std::expected<HANDLE, DWORD> {
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(GetLastError());
    return h;
  };
  const auto failure = [](std::error_code code) {
    return std::unexpected(EndpointError{code, tq_core::system_error_text(code)});
  };
  auto opened = open(path);
  if (!opened && opened.error() == ERROR_PIPE_BUSY) {
    // Every instance is serving someone: wait for one on the blocking pool, never on the caller's.
    // The step owns what it uses: it runs on even when the caller has gone.
    auto wait = [open, path, busy_deadline]() -> std::expected<HANDLE, DWORD> {
      for (;;) {
        auto again = open(path);
        if (again || again.error() != ERROR_PIPE_BUSY) return again;
        DWORD limit = NMPWAIT_WAIT_FOREVER;
        if (busy_deadline) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(
              *busy_deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) return std::unexpected(DWORD{ERROR_SEM_TIMEOUT});
          // NMPWAIT_USE_DEFAULT_WAIT is 0: a wait of no time at all is the pipe's default.
          limit = static_cast<DWORD>(std::min<long long>(left.count(), 0x7fff'ffff));
        }
        if (!WaitNamedPipeW(path.c_str(), limit)) return std::unexpected(GetLastError());
      }
    };
    opened = co_await tq_core::async::run_blocking(blocking, std::move(wait));
  }
  if (!opened)
    co_return failure(std::error_code(static_cast<int>(opened.error()), std::system_category()));
  if (auto trusted = check_server_user(*opened); !trusted) {
    CloseHandle(*opened);
    co_return std::unexpected(EndpointError{
        std::error_code(ERROR_ACCESS_DENIED, std::system_category()), std::move(trusted.error())});
  }
  auto stream = adopt(executor, *opened);
  if (!stream) co_return failure(stream.error());
  co_return std::move(*stream);
}

}  // namespace tq_ipc::named_pipe
