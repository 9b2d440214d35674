#pragma once

// What the test host serves on 127.0.0.1. Any local process can reach that address and read the
// page, so the page's HTML holds no secret: each run mints a token that the host prints only to
// its own standard output, inside the page's address (the fragment, which no request carries).
// The harness opens that address; the page's bridge sends the token back in a header with every
// call. A call without it is answered 403 before anything else is looked at.

#include <string>
#include <string_view>

#include <httplib.h>

#include "lib/shell.hpp"
#include "testhost/recording_app.hpp"

namespace tolvenar_desktop::testhost {

// The request header that carries the run's token.
inline constexpr std::string_view TOKEN_HEADER = "Tolvenar-Invoke-Token";
// The page address's fragment: "#invoke-token=<token>".
inline constexpr std::string_view TOKEN_FRAGMENT = "invoke-token=";

// 32 bytes of the system's secure random source as 64 lower-case hexadecimal digits; empty when
// the source cannot be used (the host then refuses to start).
std::string make_run_token();

// The host's first line of standard output: "listening http://127.0.0.1:<port>/#invoke-token=<token>".
std::string listening_line(int port, std::string_view token);

// Registers the routes on `server`: POST /__invoke and GET /__recorded (both need the token), and
// every other GET path from the embedded files. `own_origin` is the page's origin
// ("http://127.0.0.1:<port>"): a call that names another origin is not the embedded page.
void add_routes(httplib::Server& server, Shell& shell, RecordingApp& app, std::string own_origin,
                std::string token);

}  // namespace tolvenar_desktop::testhost
