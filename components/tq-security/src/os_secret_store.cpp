#include "tq_security/os_secret_store.hpp"

#include <exception>

#include "base64.hpp"
#include "credential_backend.hpp"
#include "tq_core/async/blocking.hpp"

namespace tq_security {
namespace {

// A blocking step that did not complete (it threw, or the wait was cancelled) counts as a failure
// of the store, with the runtime's description as the reason.
template <typename T, typename F>
asio::awaitable<tq_core::Result<T>> run_step(const asio::any_io_executor& pool, F step) {
  std::string reason;
  try {
    co_return co_await tq_core::async::run_blocking(pool, std::move(step));
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "the blocking step ended abnormally";
  }
  co_return std::unexpected(secret_store_error(std::move(reason)));
}

}  // namespace

tq_core::DomainError secret_store_error(std::string text) {
  return tq_core::DomainError::dependency_unavailable("os secret store", std::move(text));
}

// The steps are bound to named locals before they are awaited: see run_blocking on g++ 12.

asio::awaitable<tq_core::Result<void>> OsSecretStore::set(std::string name,
                                                          std::span<const std::uint8_t> value) {
  auto step = [service = service_, name = std::move(name), text = detail::encode_base64(value)] {
    return detail::credential_backend::store(service, name, text);
  };
  co_return co_await run_step<void>(blocking_, std::move(step));
}

asio::awaitable<tq_core::Result<std::optional<SecretBytes>>> OsSecretStore::get(std::string name) {
  auto step = [service = service_,
               name = std::move(name)]() -> tq_core::Result<std::optional<SecretBytes>> {
    auto text = detail::credential_backend::lookup(service, name);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::optional<SecretBytes>();
    auto bytes = detail::decode_base64((*text)->view());
    if (!bytes)
      return std::unexpected(
          tq_core::DomainError::serialization("corrupt secret store entry: " + bytes.error()));
    return std::optional<SecretBytes>(std::move(*bytes));
  };
  co_return co_await run_step<std::optional<SecretBytes>>(blocking_, std::move(step));
}

asio::awaitable<tq_core::Result<void>> OsSecretStore::remove(std::string name) {
  auto step = [service = service_, name = std::move(name)] {
    return detail::credential_backend::clear(service, name);
  };
  co_return co_await run_step<void>(blocking_, std::move(step));
}

}  // namespace tq_security
