#include "tq_storage/error.hpp"

#include <fmt/format.h>

namespace tq_storage {

const sqlite::Error& StorageError::source() const {
  return std::visit([](const auto& v) -> const sqlite::Error& { return v.source; }, v_);
}

std::string StorageError::to_string() const {
  if (const auto* o = open())
    return fmt::format("failed to open database at {}: {}", o->path, o->source.message());
  const auto& m = std::get<Migration>(v_);
  return fmt::format("migration {} failed: {}", m.version, m.source.message());
}

void StorageError::debug(tq_core::diag::Formatter& f) const {
  if (const auto* o = open()) {
    tq_core::diag::Struct(f, "Open").field("path", o->path).field("source", o->source).finish();
    return;
  }
  const auto& m = std::get<Migration>(v_);
  tq_core::diag::Struct(f, "Migration")
      .field("version", m.version)
      .field("source", m.source)
      .finish();
}

}  // namespace tq_storage
