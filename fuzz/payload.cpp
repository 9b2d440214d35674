// Any bytes given to the stored-payload reader: no crash, and every accepted payload writes a
// text that reads back to the same payload.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tq_core/observations.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto payload = tq_core::payload_from_json(text);
  if (!payload) return 0;
  const std::string written = tq_core::payload_to_json(*payload);
  auto again = tq_core::payload_from_json(written);
  if (!again || !(*again == *payload) || tq_core::payload_to_json(*again) != written) std::abort();
  return 0;
}
