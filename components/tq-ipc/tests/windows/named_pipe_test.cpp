// The agent's endpoint on Windows, against the system's named pipes (under Wine in the tests).
#include "tq_ipc/named_pipe.hpp"

#include <windows.h>

#include "stream_pair.hpp"
// aclapi.h and sddl.h use the types of windows.h.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <aclapi.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sddl.h>

#include "tq_core/io_error.hpp"
#include "tq_ipc/codec.hpp"
#include "tq_ipc/endpoint.hpp"
#include "tq_ipc/messages.hpp"

namespace tq_ipc {
namespace {

using namespace std::chrono_literals;

// Wine's own export; a real Windows has none.
bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Through an optional: a future needs a default-constructible result, which a stream is not.
template <typename T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, optional_of(std::move(task)), asio::use_future);
  io.restart();
  io.run();
  return std::move(*done.get());
}

TEST(NamedPipe, TheAgentsPipePath) {
  EXPECT_EQ(named_pipe::pipe_path(AGENT_ENDPOINT_NAME),
            L"\\\\.\\pipe\\tolvenar-orlune-agentd.sock");
  EXPECT_FALSE(named_pipe::pipe_path(std::string_view("a\0b", 3)));
}

TEST(NamedPipe, OnlyTheFirstInstanceMayClaimTheName) {
  asio::io_context io;
  const std::wstring path = testing::unique_pipe_path();
  auto first = named_pipe::create_instance(io.get_executor(), path, true);
  ASSERT_TRUE(first) << first.error().message();
  auto second = named_pipe::create_instance(io.get_executor(), path, true);
  if (second && running_under_wine())
    GTEST_SKIP() << "Wine creates the instance despite FILE_FLAG_FIRST_PIPE_INSTANCE";
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().value(), ERROR_ACCESS_DENIED);
  // Further instances of the holder's own pipe are what serves the next clients.
  EXPECT_TRUE(named_pipe::create_instance(io.get_executor(), path, false));
  // Once the holder is gone the name is free again.
  first->close();
  EXPECT_TRUE(named_pipe::create_instance(io.get_executor(), testing::unique_pipe_path(), true));
}

TEST(NamedPipe, TheDescriptorAdmitsThisUserAndTheSystemOnly) {
  asio::io_context io;
  auto pipe = named_pipe::create_instance(io.get_executor(), testing::unique_pipe_path(), true);
  ASSERT_TRUE(pipe);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe->native_handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  const std::wstring sddl = text;
  LocalFree(text);
  LocalFree(descriptor);
  // Protected, two entries: no Everyone, no Anonymous, nothing inherited.
  EXPECT_TRUE(sddl.starts_with(L"D:P(A;;")) << std::string(sddl.begin(), sddl.end());
  EXPECT_NE(sddl.find(L";;;SY)"), std::wstring::npos);
  EXPECT_EQ(sddl.find(L";;;WD)"), std::wstring::npos);
  EXPECT_EQ(sddl.find(L";;;AN)"), std::wstring::npos);
  EXPECT_EQ(std::count(sddl.begin(), sddl.end(), L'('), 2);
}

TEST(NamedPipe, WithoutAServerTheOpenFailsAtOnceWithFileNotFound) {
  asio::io_context io;
  asio::thread_pool blocking(1);
  auto got = run(io, named_pipe::connect(io.get_executor(), blocking.get_executor(),
                                         testing::unique_pipe_path()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code.value(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(got.error().message, tq_core::system_error_text(got.error().code));
  EXPECT_TRUE(got.error().message.ends_with(" (os error 2)")) << got.error().message;
}

TEST(NamedPipe, AServerOfThisUserIsTrusted) {
  asio::io_context io;
  asio::thread_pool blocking(1);
  const std::wstring path = testing::unique_pipe_path();
  auto instance = named_pipe::create_instance(io.get_executor(), path, true);
  ASSERT_TRUE(instance);
  auto client = run(io, named_pipe::connect(io.get_executor(), blocking.get_executor(), path));
  ASSERT_TRUE(client) << client.error().message;

  EXPECT_EQ(named_pipe::server_process_id(client->native_handle()), GetCurrentProcessId());
  const auto user = named_pipe::server_user(client->native_handle());
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->is_this_user);
  EXPECT_NE(user->account.find('\\'), std::string::npos) << user->account;
  EXPECT_TRUE(named_pipe::check_server_user(client->native_handle()));

  // What is not a pipe has no server to tell of.
  HANDLE file = CreateFileW(L"NUL", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(
      named_pipe::check_server_user(file),
      std::unexpected(std::string("the system cannot tell who runs the process at the pipe")));
  CloseHandle(file);
}

// The instance that a helper process made and handed over before it ended: the pipe's server
// process is gone, and the system cannot tell who ran it.
HANDLE instance_of_an_ended_process(const std::wstring& path) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  SetEnvironmentVariableW(L"TQ_PIPE_HELPER_PATH", path.c_str());
  SetEnvironmentVariableW(L"TQ_PIPE_HELPER_PARENT", std::to_wstring(GetCurrentProcessId()).c_str());
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=NamedPipeHelper.*";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &info);
  SetEnvironmentVariableW(L"TQ_PIPE_HELPER_PATH", nullptr);
  if (!started) return nullptr;
  CloseHandle(info.hThread);
  // The helper's exit code is the handle's value there; a handle's value is a multiple of 4, and
  // a failed helper exits with 1.
  DWORD handed = 0;
  if (WaitForSingleObject(info.hProcess, 60'000) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(info.hProcess, &handed) || handed % 4 != 0)
    handed = 0;
  CloseHandle(info.hProcess);
  // Once the system has let go of the ended process (Wine does so a moment after its end), its
  // id opens nothing.
  for (int tries = 0; tries < 3000; ++tries) {
    const HANDLE gone = OpenProcess(SYNCHRONIZE, FALSE, info.dwProcessId);
    if (gone == nullptr)
      return handed == 0 ? nullptr : reinterpret_cast<HANDLE>(std::uintptr_t{handed});
    CloseHandle(gone);
    Sleep(20);
  }
  return nullptr;
}

// Not a test of its own (the runs leave it out): the helper process of the case below.
TEST(NamedPipeHelper, MakesAnInstanceHandsItToTheParentAndEnds) {
  wchar_t path[MAX_PATH];
  wchar_t parent_id[32];
  if (GetEnvironmentVariableW(L"TQ_PIPE_HELPER_PATH", path, MAX_PATH) == 0 ||
      GetEnvironmentVariableW(L"TQ_PIPE_HELPER_PARENT", parent_id, 32) == 0)
    GTEST_SKIP() << "started by NamedPipe.APipeWhoseServerCannotBeToldIsRefusedUnwritten only";
  auto pipe = named_pipe::create_instance_handle(path, true);
  ASSERT_TRUE(pipe);
  const HANDLE parent =
      OpenProcess(PROCESS_DUP_HANDLE, FALSE, std::wcstoul(parent_id, nullptr, 10));
  ASSERT_NE(parent, nullptr);
  HANDLE there = nullptr;
  ASSERT_TRUE(
      DuplicateHandle(GetCurrentProcess(), *pipe, parent, &there, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ExitProcess(static_cast<UINT>(reinterpret_cast<std::uintptr_t>(there)));
}

TEST(NamedPipe, APipeWhoseServerCannotBeToldIsRefusedUnwritten) {
  const std::wstring path = testing::unique_pipe_path();
  const HANDLE server = instance_of_an_ended_process(path);
  ASSERT_NE(server, nullptr);

  asio::io_context io;
  asio::thread_pool blocking(1);
  auto client = run(io, named_pipe::connect(io.get_executor(), blocking.get_executor(), path));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code.value(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(client.error().message, "the system cannot tell who runs the process at the pipe");
  // The client came and went without a byte.
  DWORD available = 0;
  const BOOL peeked = PeekNamedPipe(server, nullptr, 0, nullptr, &available, nullptr);
  EXPECT_TRUE(!peeked || available == 0) << available;
  CloseHandle(server);
}

TEST(NamedPipe, ABusyPipeIsWaitedForUntilAnInstanceIsFree) {
  asio::io_context io;
  asio::thread_pool blocking(1);
  const std::wstring path = testing::unique_pipe_path();
  auto taken = named_pipe::create_instance(io.get_executor(), path, true);
  ASSERT_TRUE(taken);
  auto first_client =
      run(io, named_pipe::connect(io.get_executor(), blocking.get_executor(), path));
  ASSERT_TRUE(first_client) << first_client.error().message;

  // The only instance is taken: the second client waits on the blocking pool.
  asio::io_context client_io;
  auto second = asio::co_spawn(
      client_io,
      optional_of(named_pipe::connect(client_io.get_executor(), blocking.get_executor(), path)),
      asio::use_future);
  std::thread client_thread([&] { client_io.run(); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);

  auto next = named_pipe::create_instance(io.get_executor(), path, false);
  ASSERT_TRUE(next);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  client_thread.join();
  auto second_client = std::move(*second.get());
  ASSERT_TRUE(second_client) << second_client.error().message;
  EXPECT_FALSE(run(io, named_pipe::wait_for_client(*next)));
}

TEST(NamedPipe, PingAndPongAsFramesOverThePipe) {
  asio::io_context io;
  asio::thread_pool blocking(1);
  const std::wstring path = testing::unique_pipe_path();
  auto instance = named_pipe::create_instance(io.get_executor(), path, true);
  ASSERT_TRUE(instance);

  auto server = [&]() -> asio::awaitable<bool> {
    if (co_await named_pipe::wait_for_client(*instance)) co_return false;
    for (int i = 0; i < 2; ++i) {
      auto request = co_await codec::read_frame<RequestEnvelope>(*instance);
      if (!request) co_return false;
      const ResponseEnvelope reply{request->id, 1, IpcResponse::Pong{}};
      if (!co_await codec::write_frame(*instance, reply)) co_return false;
    }
    // The client's close ends the stream as an end of file.
    auto end = co_await codec::read_frame<RequestEnvelope>(*instance);
    co_return !end && end.error().to_string() == "IPC transport error: unexpected end of file";
  };
  auto served = asio::co_spawn(io, server(), asio::use_future);

  auto client = [&]() -> asio::awaitable<bool> {
    auto stream = co_await named_pipe::connect(io.get_executor(), blocking.get_executor(), path);
    if (!stream) co_return false;
    for (std::uint64_t id : {41u, 42u}) {
      const RequestEnvelope request{id, 1, IpcRequest::Ping{}};
      if (!co_await codec::write_frame(*stream, request)) co_return false;
      auto reply = co_await codec::read_frame<ResponseEnvelope>(*stream);
      if (!reply || reply->id != id || reply->response.get_if<IpcResponse::Pong>() == nullptr)
        co_return false;
    }
    stream->close();
    co_return true;
  };
  EXPECT_TRUE(run(io, client()));
  io.restart();
  io.run();
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace tq_ipc
