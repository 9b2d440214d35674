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
  EXPECT_EQ(got.error().value(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(tq_core::system_error_text(got.error()).ends_with(" (os error 2)"))
      << tq_core::system_error_text(got.error());
}

TEST(NamedPipe, ABusyPipeIsWaitedForUntilAnInstanceIsFree) {
  asio::io_context io;
  asio::thread_pool blocking(1);
  const std::wstring path = testing::unique_pipe_path();
  auto taken = named_pipe::create_instance(io.get_executor(), path, true);
  ASSERT_TRUE(taken);
  auto first_client =
      run(io, named_pipe::connect(io.get_executor(), blocking.get_executor(), path));
  ASSERT_TRUE(first_client) << first_client.error().message();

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
  ASSERT_TRUE(second_client) << second_client.error().message();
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
