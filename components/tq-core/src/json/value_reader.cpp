#include "tq_core/json/source.hpp"

namespace tq_core::json {

ReadError Source::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::move(kind.error());
  if (*kind == Kind::Array) return at_next(ReadError::invalid_type("sequence", expected));
  if (*kind == Kind::Object) return at_next(ReadError::invalid_type("map", expected));
  auto v = read_scalar();
  if (!v) return std::move(v.error());
  return at_current(ReadError::invalid_type(describe(*v), expected));
}

namespace {
ReadError misuse() {
  return ReadError("no value to read here");
}
}  // namespace

Value ValueReader::take() {
  const Value* v = next_;
  next_ = nullptr;
  // Only values inside owned_ are ever handed out when movable_ is set.
  if (movable_) return std::move(*const_cast<Value*>(v));
  return *v;
}

ReadResult<Kind> ValueReader::peek() {
  if (!next_) return std::unexpected(misuse());
  return next_->kind();
}

ReadResult<Value> ValueReader::read_scalar() {
  if (!next_ || next_->is_array() || next_->is_object()) return std::unexpected(misuse());
  return take();
}

ReadResult<void> ValueReader::enter_object() {
  if (!next_ || !next_->is_object()) return std::unexpected(misuse());
  frames_.push_back(Frame{next_, 0});
  next_ = nullptr;
  return {};
}

ReadResult<std::optional<std::string>> ValueReader::next_key() {
  auto& f = frames_.back();
  const Object& members = *f.container->as_object();
  if (f.index >= members.size()) {
    frames_.pop_back();
    return std::optional<std::string>();
  }
  const auto& m = members[f.index++];
  next_ = &m.second;
  if (movable_) return std::optional<std::string>(std::move(const_cast<std::string&>(m.first)));
  return std::optional<std::string>(m.first);
}

ReadResult<void> ValueReader::enter_array() {
  if (!next_ || !next_->is_array()) return std::unexpected(misuse());
  frames_.push_back(Frame{next_, 0});
  next_ = nullptr;
  return {};
}

ReadResult<bool> ValueReader::next_element() {
  auto& f = frames_.back();
  const Array& elements = *f.container->as_array();
  if (f.index >= elements.size()) {
    frames_.pop_back();
    return false;
  }
  next_ = &elements[f.index++];
  return true;
}

ReadResult<void> ValueReader::finish_array() {
  auto& f = frames_.back();
  const std::size_t size = f.container->as_array()->size();
  if (f.index < size)
    return std::unexpected(ReadError::invalid_length(size, elements_in_sequence(f.index)));
  frames_.pop_back();
  return {};
}

ReadResult<void> ValueReader::skip() {
  if (!next_) return std::unexpected(misuse());
  next_ = nullptr;
  return {};
}

ReadResult<Value> ValueReader::capture() {
  if (!next_) return std::unexpected(misuse());
  return take();
}

}  // namespace tq_core::json
