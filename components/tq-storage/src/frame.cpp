#include "frame.hpp"

namespace tq_storage {

tq_core::DomainError storage_sql_error(sqlite::Error error) {
  return tq_core::DomainError::dependency_unavailable("storage", error.message());
}

tq_core::DomainError storage_join_error(std::string_view description) {
  return tq_core::DomainError::dependency_unavailable(
      "storage", std::string("storage task panicked: ").append(description));
}

sqlite::Error uuid_column_error(int index, std::string_view name) {
  return sqlite::Error::invalid_column_type(index, name, sqlite::StorageClass::Text);
}

tq_core::Result<tq_core::DeviceId> device_id_from_text(std::string_view text) {
  auto parsed = tq_core::DeviceId::parse(text);
  if (!parsed) return std::unexpected(tq_core::DomainError::serialization("corrupt device id"));
  return *parsed;
}

}  // namespace tq_storage
