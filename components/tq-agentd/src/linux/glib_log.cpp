// Messages that libraries built on GLib (libsecret) log through g_log go into the
// agent's own log instead of a standard error stream that nobody reads.

#include "glib_log.hpp"

#include <glib.h>

#include "tq_core/log.hpp"

namespace tq_agentd::logging::detail {
namespace {

tq_core::log::Level level_of(GLogLevelFlags flags) {
  using tq_core::log::Level;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

void forward(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
  // The library's log domain ("libsecret") stands where our module paths stand.
  tq_core::log::emit(level_of(flags), domain != nullptr ? domain : "glib",
                     message != nullptr ? message : "");
}

}  // namespace

void forward_library_logs() {
  g_log_set_default_handler(forward, nullptr);
}

}  // namespace tq_agentd::logging::detail
