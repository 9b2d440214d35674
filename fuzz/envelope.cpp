// Any bytes given to the envelope reader: it must not crash, and whatever it accepts must write
// a text that reads back to the same envelope and writes the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tq_core/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = tq_core::EventEnvelope::from_json_bytes(text);
  if (!envelope) {
    if (envelope.error().message().empty()) std::abort();
    return 0;
  }
  const std::string written = envelope->to_json_bytes();
  auto again = tq_core::EventEnvelope::from_json_bytes(written);
  if (!again || !(*again == *envelope) || again->to_json_bytes() != written) std::abort();
  return 0;
}
