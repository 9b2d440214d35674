#include "tq_fake_odoo/fake_odoo.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <httplib.h>
#if !defined(_WIN32)
#include <sys/socket.h>
#endif

#include "arrivals.hpp"
#include "tq_core/json/source.hpp"
#include "tq_core/json/writer.hpp"
#include "tq_core/random.hpp"
#include "tq_core/time.hpp"
#include "tq_fake_odoo/test_pki.hpp"

namespace tq_fake_odoo {

namespace {

struct Route {
  Endpoint endpoint;
  std::string_view method;
  std::string_view path;
};

constexpr std::array<Route, 7> kRoutes = {{
    {Endpoint::Register, "POST", "/api/v1/devices/register"},
    {Endpoint::Token, "POST", "/api/v1/auth/token"},
    {Endpoint::Events, "POST", "/api/v1/events"},
    {Endpoint::Config, "GET", "/api/v1/config"},
    {Endpoint::Projects, "GET", "/api/v1/projects"},
    {Endpoint::Today, "GET", "/api/v1/time/today"},
    {Endpoint::PortalLink, "POST", "/api/v1/portal/link"},
}};

constexpr std::string_view kProjects =
    R"({"projects":[{"id":1,"name":"Internal","tasks":[{"id":11,"name":"Meetings"},)"
    R"({"id":12,"name":"Support"}]},{"id":2,"name":"Website","tasks":[]}]})";

// Where the portal link points: the user's dashboard on the server.
constexpr std::string_view kDashboardPath = "/my/timesheets";

std::string error_body(std::string_view message) {
  std::string out = R"({"error":{"message":)";
  tq_core::json::append_string(out, message);
  out += "}}";
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Waits up to 5 s for `server`'s listener thread to have begun: stop() does nothing to a server
// that has not, which would then never end.
void wait_until_listening(const httplib::Server& server) {
  for (int i = 0; i < 5000 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The server library fills tables kept in function-local statics (the request methods it knows,
// among them) on a worker thread's first request. The library is not built for the thread
// sanitizer, which sees the worker that fills such a table but not the other workers' inline
// check that it is filled, and reports a race where there is none. Under that sanitizer the first
// server of a process therefore waits until one request has been served by a throwaway server
// whose threads have all ended: every worker started later comes after them.
void fill_library_statics() {
#if defined(__SANITIZE_THREAD__)
  static const bool filled = [] {
    httplib::Server warm;
    warm.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    const int port = warm.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("fake odoo: cannot bind to 127.0.0.1");
    std::thread listener([&warm] { warm.listen_after_bind(); });
    wait_until_listening(warm);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
    if (!ec) {
      constexpr std::string_view request =
          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      asio::write(socket, asio::buffer(request), ec);
      std::string reply;
      asio::read(socket, asio::dynamic_buffer(reply), ec);  // to the end: the server closes
    }
    warm.stop();
    listener.join();  // after the listener has joined its workers
    return true;
  }();
  (void)filled;
#endif
}

}  // namespace

std::string_view path_of(Endpoint endpoint) {
  return kRoutes[static_cast<std::size_t>(endpoint)].path;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equal_ignoring_case(k, name)) return v;
  return std::nullopt;
}

// Accepts connections and holds them without reading or answering, for as long as it lives.
class Hanger {
 public:
  explicit Hanger(int port) : acceptor_(io_) {
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(),
                                     static_cast<std::uint16_t>(port));
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Hanger() {
    io_.stop();
    thread_.join();
  }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      held_.push_back(std::move(socket));
      ++accepted_;
      accept();
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

struct FakeOdooServer::State {
  FakeOdooOptions options;
  std::filesystem::path own_folder;  // removed at the end when we made it
  std::optional<TestPki> pki;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex hang_lock;  // guards `hanger` against readers on other threads
  std::unique_ptr<Hanger> hanger;
  int port = -1;
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> flooded{0};

  mutable std::mutex lock;
  std::condition_variable released;
  bool stopping = false;
  std::array<std::optional<Behaviour>, kRoutes.size()> behaviours;
  std::vector<RecordedRequest> requests;
  std::uint64_t token_lifetime = 3600;
  std::uint64_t tokens_issued = 0;
  std::vector<std::string> issued;
  std::set<std::string> valid_tokens;
  std::optional<std::string> server_time;
  // What the accepted uploads brought (demo only).
  std::vector<ArrivedEvent> arrived;
  std::size_t uploads_accepted = 0;

  std::string base_url() const {
    return std::string(options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  }

  // Waits `delay`, or until the server stops; forever when `delay` is empty.
  void wait(std::optional<std::chrono::milliseconds> delay) {
    std::unique_lock guard(lock);
    if (delay)
      released.wait_for(guard, *delay, [&] { return stopping; });
    else
      released.wait(guard, [&] { return stopping; });
  }

  bool authorised(const httplib::Request& req) {
    const std::string value = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (!value.starts_with(prefix)) return false;
    std::lock_guard guard(lock);
    return valid_tokens.contains(value.substr(prefix.size()));
  }

  std::pair<int, std::string> normal_answer(Endpoint endpoint, const httplib::Request& req) {
    if (endpoint == Endpoint::Register) return {200, R"({"status":"registered"})"};
    if (endpoint == Endpoint::Token) {
      auto body = tq_core::json::parse(req.body);
      const tq_core::json::Value* key = body ? body->find("api_key") : nullptr;
      if (!key || !key->as_string() || *key->as_string() != options.api_key)
        return {401, error_body("invalid API key")};
      std::lock_guard guard(lock);
      std::string token = "token-" + std::to_string(++tokens_issued) + "-" +
                          std::to_string(tq_core::os_random_u64().value_or(0) % 1'000'000);
      issued.push_back(token);
      valid_tokens.insert(token);
      std::string out = R"({"access_token":)";
      tq_core::json::append_string(out, token);
      out += R"(,"expires_in":)" + std::to_string(token_lifetime) + "}";
      return {200, out};
    }
    if (!authorised(req)) return {401, error_body("invalid or expired access token")};
    switch (endpoint) {
      case Endpoint::Events: {
        auto body = tq_core::json::parse(req.body);
        const tq_core::json::Value* events = body ? body->find("events") : nullptr;
        if (!events || !events->as_array()) return {400, error_body("malformed events body")};
        std::string time;
        {
          std::lock_guard guard(lock);
          time = server_time.value_or(tq_core::SystemClock().now().to_rfc3339());
        }
        std::string out =
            R"({"accepted":)" + std::to_string(events->as_array()->size()) + R"(,"server_time":)";
        tq_core::json::append_string(out, time);
        return {200, out + "}"};
      }
      case Endpoint::Config:
        return {200, R"({"screenshot_interval_seconds":600})"};
      case Endpoint::Projects:
        return {200, std::string(kProjects)};
      case Endpoint::Today:
        // The demo's user sees their own time on the dashboard, not a made-up deduction.
        if (options.demo) return {200, R"({"seconds":0,"deducted_seconds":0})"};
        return {200, R"({"seconds":3600,"deducted_seconds":600})"};
      case Endpoint::PortalLink:
        return {200, R"({"url":")" + base_url() + std::string(kDashboardPath) + R"("})"};
      default:
        return {500, error_body("unhandled endpoint")};
    }
  }

  // The browser's sign-in page, approved at once: the browser is sent back to the agent's
  // one-shot listener on this machine with the server's API key, as a user who approves would
  // be. Lets a person try the whole sign-in road without a company server (scripts/run --demo).
  void approve_link(const httplib::Request& req, httplib::Response& res) {
    const std::string port = req.get_param_value("port");
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, ::isdigit)) {
      res.status = 400;
      res.set_content(error_body("no port to send the approval to"), "application/json");
      return;
    }
    using httplib::detail::encode_query_param;
    res.set_redirect("http://127.0.0.1:" + port +
                     "/callback?state=" + encode_query_param(req.get_param_value("state")) +
                     "&key=" + encode_query_param(options.api_key) +
                     "&user_name=Demo%20User&user_login=demo");
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    record.path = req.path;
    record.target = req.target;
    // The server library files the connection's addresses among the headers; they were not sent.
    for (const auto& [k, v] : req.headers)
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
        record.headers.emplace_back(k, v);
    record.body = req.body;
    record.connection = req.remote_addr + ":" + std::to_string(req.remote_port);
    {
      std::lock_guard guard(lock);
      requests.push_back(std::move(record));
    }

    if (req.method == "GET" && req.path == "/tolvenar/link_device") return approve_link(req, res);
    if (options.demo && req.method == "GET" && req.path == kDashboardPath)
      return show_arrivals(res);
    const auto route = std::ranges::find_if(
        kRoutes, [&](const Route& r) { return r.method == req.method && r.path == req.path; });
    if (route == kRoutes.end()) {
      res.status = 404;
      res.set_content(error_body("no such endpoint"), "application/json");
      return;
    }
    Behaviour behaviour;
    {
      std::lock_guard guard(lock);
      behaviour = behaviours[static_cast<std::size_t>(route->endpoint)].value_or(Behaviour{});
    }
    if (behaviour.silent) wait(std::nullopt);
    if (behaviour.delay.count() > 0) wait(behaviour.delay);

    auto [status, body] = normal_answer(route->endpoint, req);
    res.status = behaviour.status.value_or(status);
    for (const auto& [name, value] : behaviour.headers) res.set_header(name.c_str(), value);
    if (behaviour.flood_bytes) {
      res.set_content_provider(static_cast<std::size_t>(*behaviour.flood_bytes),
                               behaviour.content_type,
                               [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                 static const std::string chunk(64 * 1024, 'x');
                                 const std::size_t n = std::min(length, chunk.size());
                                 if (!sink.write(chunk.data(), n)) return false;
                                 flooded += n;
                                 return true;
                               });
      return;
    }
    res.set_content(behaviour.body.value_or(std::move(body)), behaviour.content_type);
    if (options.demo && route->endpoint == Endpoint::Events && res.status / 100 == 2)
      keep_upload(req.body);
  }

  void keep_upload(std::string_view body) {
    auto events = read_upload(body);
    std::lock_guard guard(lock);
    ++uploads_accepted;
    if (options.on_upload) options.on_upload(upload_line(tq_core::SystemClock().now(), events));
    std::ranges::move(events, std::back_inserter(arrived));
  }

  void show_arrivals(httplib::Response& res) {
    static const auto projects = tq_core::json::parse(kProjects);
    std::string page;
    {
      std::lock_guard guard(lock);
      page = arrivals_page(arrived, uploads_accepted, projects.value_or(tq_core::json::Value()));
    }
    res.set_header("Content-Security-Policy", std::string(kArrivalsPagePolicy));
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(page), "text/html; charset=utf-8");
  }

  // Serves on `port` (any free one when it is 0) until stop_serving().
  void serve() {
    fill_library_statics();
    if (pki)
      server = make_https_server(*pki);
    else
      server = std::make_unique<httplib::Server>();
    if (!server->is_valid()) throw std::runtime_error("fake odoo: server could not be set up");
    // Coming back on the same port must not wait for the connections closed before.
    server->set_socket_options([](socket_t sock) {
      const int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
    });
    server->set_tcp_nodelay(true);
    server->set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
    // An idle kept-alive connection is only looked at again after this long, and stop() waits for
    // it: short, so that a server stopped while a client still holds a connection stops soon.
    server->set_keep_alive_timeout(2);
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    };
    server->Get(".*", handler);
    server->Post(".*", handler);
    if (port <= 0) {
      port = server->bind_to_any_port("127.0.0.1");
      if (port <= 0) throw std::runtime_error("fake odoo: cannot bind to 127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", port)) {
      throw std::runtime_error("fake odoo: cannot bind to port " + std::to_string(port) + " again");
    }
    thread = std::thread([s = server.get()] { s->listen_after_bind(); });
    wait_until_listening(*server);
  }

  // Stops listening, releases waiting answers and returns once every connection has ended.
  void stop_serving() {
    if (server) {
      {
        std::lock_guard guard(lock);
        stopping = true;
      }
      released.notify_all();
      server->stop();
      if (thread.joinable()) thread.join();
      server.reset();
      std::lock_guard guard(lock);
      stopping = false;
    }
    std::lock_guard guard(hang_lock);
    hanger.reset();
  }
};

FakeOdooServer::FakeOdooServer(FakeOdooOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  if (s.options.tls) {
    std::filesystem::path folder = s.options.pki_folder;
    if (folder.empty()) {
      folder = std::filesystem::temp_directory_path() /
               ("tq-fake-odoo-" + std::to_string(tq_core::os_random_u64().value_or(0)));
      std::filesystem::create_directories(folder);
      s.own_folder = folder;
    }
    auto pki = make_test_pki(folder);
    if (!pki) throw std::runtime_error("fake odoo: " + pki.error());
    s.pki = *pki;
  }
  s.serve();
}

FakeOdooServer::~FakeOdooServer() {
  stop();
  if (!state_->own_folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(state_->own_folder, ignored);
  }
}

void FakeOdooServer::stop() {
  State& s = *state_;
  if (s.stopped.exchange(true)) return;
  {
    std::lock_guard guard(s.lock);
    s.stopping = true;
  }
  s.released.notify_all();
  if (s.server) s.server->stop();
  if (s.thread.joinable()) s.thread.join();
  std::lock_guard guard(s.hang_lock);
  s.hanger.reset();
}

void FakeOdooServer::go_away() {
  state_->stop_serving();
}

void FakeOdooServer::hang() {
  state_->stop_serving();
  auto hanger = std::make_unique<Hanger>(state_->port);
  std::lock_guard guard(state_->hang_lock);
  state_->hanger = std::move(hanger);
}

void FakeOdooServer::come_back() {
  state_->stop_serving();
  state_->serve();
}

std::size_t FakeOdooServer::hung_connections() const {
  std::lock_guard guard(state_->hang_lock);
  return state_->hanger ? state_->hanger->accepted() : 0;
}

std::uint64_t FakeOdooServer::flooded_bytes() const {
  return state_->flooded.load();
}

std::string FakeOdooServer::base_url() const {
  return state_->base_url();
}
int FakeOdooServer::port() const {
  return state_->port;
}
std::filesystem::path FakeOdooServer::ca_file() const {
  return state_->pki ? state_->pki->ca_cert : std::filesystem::path();
}
const std::string& FakeOdooServer::api_key() const {
  return state_->options.api_key;
}

void FakeOdooServer::set(Endpoint endpoint, Behaviour behaviour) {
  std::lock_guard guard(state_->lock);
  state_->behaviours[static_cast<std::size_t>(endpoint)] = std::move(behaviour);
}

void FakeOdooServer::reset(Endpoint endpoint) {
  std::lock_guard guard(state_->lock);
  state_->behaviours[static_cast<std::size_t>(endpoint)].reset();
}

void FakeOdooServer::set_token_lifetime(std::uint64_t seconds) {
  std::lock_guard guard(state_->lock);
  state_->token_lifetime = seconds;
}

void FakeOdooServer::revoke_tokens() {
  std::lock_guard guard(state_->lock);
  state_->valid_tokens.clear();
}

void FakeOdooServer::set_server_time(std::optional<std::string> text) {
  std::lock_guard guard(state_->lock);
  state_->server_time = std::move(text);
}

std::vector<RecordedRequest> FakeOdooServer::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->requests;
}

std::vector<RecordedRequest> FakeOdooServer::requests_to(Endpoint endpoint) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.path == path_of(endpoint)) out.push_back(std::move(r));
  return out;
}

std::size_t FakeOdooServer::connection_count() const {
  std::set<std::string> seen;
  for (const auto& r : requests()) seen.insert(r.connection);
  return seen.size();
}

std::vector<std::string> FakeOdooServer::issued_tokens() const {
  std::lock_guard guard(state_->lock);
  return state_->issued;
}

void FakeOdooServer::clear_requests() {
  std::lock_guard guard(state_->lock);
  state_->requests.clear();
}

}  // namespace tq_fake_odoo
