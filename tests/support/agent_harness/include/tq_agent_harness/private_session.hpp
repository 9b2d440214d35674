#pragma once

#include <string>

namespace tq_agent_harness {

// The test process's own D-Bus session bus with an unlocked gnome-keyring Secret Service on it,
// started at the first call and ended with the process. The agent keeps its entries under fixed
// names, so agents of different tests sharing one Secret Service would see each other's keys;
// with one per test process, tests run side by side. The first call also points this process's
// DBUS_SESSION_BUS_ADDRESS at it, so it must come before anything here talks to the session bus
// (AgentHome's constructor and the system tests' secret helpers call it). Returns the bus address.
const std::string& private_session_bus();

}  // namespace tq_agent_harness
