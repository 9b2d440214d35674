#include "tq_core/events_json.hpp"

namespace tq_core {

namespace json {

ReadResult<Value> SortedValueCodec::read(Source& s) {
  auto v = s.capture();
  if (v) sort_objects(*v);
  return v;
}

}  // namespace json

std::string EventEnvelope::to_json_bytes() const {
  return json::to_text(*this);
}

std::expected<EventEnvelope, json::ReadError> EventEnvelope::from_json_bytes(
    std::string_view bytes) {
  return json::from_text<EventEnvelope>(bytes);
}

std::string payload_to_json(const ObservationPayload& payload) {
  return json::to_text(payload);
}

std::expected<ObservationPayload, json::ReadError> payload_from_json(std::string_view text) {
  return json::from_text<ObservationPayload>(text);
}

}  // namespace tq_core
