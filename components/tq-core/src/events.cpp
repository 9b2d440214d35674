#include "tq_core/events.hpp"

#include "tq_core/time.hpp"

namespace tq_core {

EventEnvelope EventEnvelope::make(DomainEvent event, DeviceId device_id, const Clock& clock) {
  EventEnvelope env;
  env.correlation_id = new_uuid_v7();
  env.occurred_at = clock.now();
  env.event_id = new_uuid_v7();
  env.device_id = device_id;
  env.schema_version = 1;
  env.event = std::move(event);
  return env;
}

}  // namespace tq_core
