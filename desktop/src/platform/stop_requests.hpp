#pragma once

// How a program of the desktop that runs without a window (the test host) learns that it is
// asked to end: SIGINT and SIGTERM on Linux; Ctrl+C, Ctrl+Break and the console's close on
// Windows.

namespace tolvenar_desktop::platform {

// Installs the handling for the rest of the process. Call first thing in main, before any other
// thread starts (on Linux the signals are blocked in every thread and taken by wait_for_stop).
void install_stop_requests();

// Returns at the first request to end, or after request_stop.
void wait_for_stop();

// Ends a wait_for_stop from within the program.
void request_stop();

}  // namespace tolvenar_desktop::platform
