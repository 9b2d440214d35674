#pragma once

// A small stand-in for the company's Odoo server: the seven /api/v1/ endpoints on 127.0.0.1 at a
// port the system picks, over HTTP or HTTPS (with a certificate authority made for the run). It
// records every request it receives and lets each test switch each endpoint's behaviour.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tq_fake_odoo {

enum class Endpoint : std::uint8_t {
  Register,    // POST /api/v1/devices/register
  Token,       // POST /api/v1/auth/token
  Events,      // POST /api/v1/events
  Config,      // GET  /api/v1/config
  Projects,    // GET  /api/v1/projects
  Today,       // GET  /api/v1/time/today
  PortalLink,  // POST /api/v1/portal/link
};

std::string_view path_of(Endpoint endpoint);

// How one endpoint answers. Left empty, the endpoint behaves like a server: it checks the API
// key or the bearer token (401 with an error object when wrong) and answers with a valid record.
struct Behaviour {
  std::optional<int> status;        // replaces the status of the normal answer
  std::optional<std::string> body;  // replaces its body
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
  std::chrono::milliseconds delay{0};                        // waits this long before answering
  bool silent = false;                                       // reads the request and never answers
  // Answers with a body of this many bytes ('x'), made as it is sent, in place of `body`.
  std::optional<std::uint64_t> flood_bytes;
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The client's address and port: one value per TCP connection.
  std::string connection;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeOdooOptions {
  bool tls = false;
  std::string api_key = "test-api-key";
  // Where the TLS material is written; a fresh temporary folder when empty.
  std::filesystem::path pki_folder;
  // The server as a person meets it in the demo (scripts/run --demo): today's answer deducts
  // nothing, the portal link's page lists what the accepted uploads brought (newest first), and
  // each accepted upload is told to `on_upload` as one line: its local time, how many events of
  // which kinds. The tests' server keeps its own figures and has no such page.
  bool demo = false;
  std::function<void(const std::string& line)> on_upload;
};

class FakeOdooServer {
 public:
  // Starts listening before it returns. Throws std::runtime_error when it cannot.
  explicit FakeOdooServer(FakeOdooOptions options = {});
  ~FakeOdooServer();
  FakeOdooServer(const FakeOdooServer&) = delete;
  FakeOdooServer& operator=(const FakeOdooServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  int port() const;
  // The PEM certificate of the authority that signed the server's certificate (HTTPS only).
  std::filesystem::path ca_file() const;
  const std::string& api_key() const;

  void set(Endpoint endpoint, Behaviour behaviour);
  void reset(Endpoint endpoint);
  // "expires_in" of the tokens handed out from now on (3600 at first).
  void set_token_lifetime(std::uint64_t seconds);
  // Every token handed out so far is refused from now on (401).
  void revoke_tokens();
  // The "server_time" that event replies carry (the current time at first).
  void set_server_time(std::optional<std::string> text);

  // The server as a whole, whatever each endpoint does. go_away() stops listening and returns
  // once every connection is closed (new ones are refused); hang() accepts connections on the
  // same port and never reads from or answers them; come_back() serves again on the same port.
  void go_away();
  void hang();
  void come_back();

  // Connections accepted since the last hang().
  std::size_t hung_connections() const;
  // Body bytes of flooding answers that reached the connection so far.
  std::uint64_t flooded_bytes() const;

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(Endpoint endpoint) const;
  std::size_t connection_count() const;
  std::vector<std::string> issued_tokens() const;
  void clear_requests();

  // Stops listening and releases silent and delayed answers. Called by the destructor.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tq_fake_odoo
