// The HTTP client on libcurl's multi interface. All of libcurl's state (the multi handle, the easy
// handles added to it, the sockets it asked us to watch) lives on one strand; libcurl calls back
// into the client only from calls made there. A caller's coroutine prepares its easy handle,
// hands it to the strand and waits on a signal that the strand sets with the result.
//
// Sockets are Asio's: libcurl asks the open-socket callback for each connection, which opens an
// asio::ip::tcp::socket and hands libcurl its native handle, and the close-socket callback closes
// it again. Watching one is an async_wait for reading or writing, which Asio does on POSIX and on
// Windows alike. The only socket libcurl makes itself, the threaded resolver's wake-up, is not
// ours to wrap; it is looked at every few milliseconds while a name is being resolved.
//
// No exception leaves a callback into libcurl's C frames: each one catches and reports failure
// the way libcurl expects (a bad socket, -1, or a short write that aborts the transfer).

#include "tq_sync/http_client.hpp"

#include <atomic>
#include <map>
#include <set>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "tq_core/async/cancellation.hpp"

namespace tq_sync {

namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Multi = std::unique_ptr<CURLM, MultiFree>;

using Outcome = std::expected<HttpResponse, HttpError>;

// How often the resolver's wake-up socket is looked at while a name is being resolved.
constexpr std::chrono::milliseconds kResolverPoll{5};
// Idle connections kept for reuse.
constexpr long kKeptConnections = 4;

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

HttpError failure(HttpError::Kind kind, std::string_view url, std::string_view why) {
  return HttpError{kind, fmt::format("error sending request for url ({}): {}", url, why)};
}

// One exchange. The caller's coroutine fills it and hands it to the strand; from then on only the
// strand touches it until it sets `done`, after which only the caller reads the result.
struct Transfer {
  Easy easy;
  Slist headers;
  std::string payload;
  std::string shown_url;  // without user information
  char error_text[CURL_ERROR_SIZE] = {};
  std::size_t max_body = 0;
  std::size_t max_error_body = 0;
  std::string body;
  enum class Stop : std::uint8_t { None, TooLarge, OutOfMemory } stop = Stop::None;
  long stopped_status = 0;
  std::size_t stopped_limit = 0;
  std::optional<Outcome> result;
  tq_core::async::CancellationToken done;

  // libcurl's write callback. Returning less than it was given aborts the transfer, which is how a
  // body past its limit ends without reading further.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    const std::size_t limit = status >= 200 && status <= 299 ? t.max_body : t.max_error_body;
    if (n > limit - t.body.size()) {
      t.stop = Stop::TooLarge;
      t.stopped_status = status;
      t.stopped_limit = limit;
      return 0;
    }
    try {
      t.body.append(data, n);
    } catch (...) {
      t.stop = Stop::OutOfMemory;
      return 0;
    }
    return n;
  }

  Outcome outcome(CURLcode code) {
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
      return HttpResponse{static_cast<std::uint16_t>(status), std::move(body)};
    }
    if (code == CURLE_WRITE_ERROR && stop == Stop::TooLarge)
      return std::unexpected(HttpError{
          HttpError::Kind::Other,
          fmt::format("error reading a response body from url ({}): the body of the HTTP {} reply "
                      "is larger than {} bytes; the rest was not read",
                      shown_url, stopped_status, stopped_limit)});
    if (code == CURLE_WRITE_ERROR && stop == Stop::OutOfMemory)
      return std::unexpected(HttpError{
          HttpError::Kind::Other,
          fmt::format("error reading a response body from url ({}): out of memory", shown_url)});
    // Whether the request had left: before that point a failure says nothing about the request.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    const auto after_sending =
        pretransfer > 0 ? HttpError::Kind::ConnectionLost : HttpError::Kind::Unreachable;
    HttpError::Kind kind = HttpError::Kind::Other;
    switch (code) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
        kind = HttpError::Kind::Unreachable;
        break;
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        kind = after_sending;
        break;
      default:
        break;
    }
    return std::unexpected(
        failure(kind, shown_url, error_text[0] ? error_text : curl_easy_strerror(code)));
  }
};

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
  // A connection's socket and what libcurl wants to know about it.
  struct Watched {
    explicit Watched(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    curl_socket_t handle = CURL_SOCKET_BAD;
    int wanted = 0;  // CURL_POLL_IN and CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  Impl(asio::any_io_executor executor, HttpClientOptions o)
      : strand(asio::make_strand(std::move(executor))),
        options(std::move(o)),
        timer(strand),
        resolver_poll(strand) {
    if (!curl_ready()) return;
    multi.reset(curl_multi_init());
    if (!multi) return;
    curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi.get(), CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi.get(), CURLMOPT_TIMERDATA, static_cast<void*>(this));
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kKeptConnections);
  }

  ~Impl() {
    // Only reached when no caller waits any more; what is left is abandoned.
    closing = true;
    drop_transfers("the HTTP client was shut down", HttpError::Kind::ConnectionLost);
    multi.reset();
  }

  asio::strand<asio::any_io_executor> strand;
  HttpClientOptions options;
  std::atomic<bool> shut_down{false};
  bool closing = false;
  Multi multi;
  asio::steady_timer timer;  // libcurl's own time-out
  std::uint64_t timer_generation = 0;
  asio::steady_timer resolver_poll;
  bool resolver_polling = false;
  std::map<curl_socket_t, std::shared_ptr<Watched>> sockets;
  std::set<curl_socket_t> foreign;  // libcurl's own sockets, polled
  std::map<CURL*, std::shared_ptr<Transfer>> transfers;

  // ---- the caller's side --------------------------------------------------------------------

  std::expected<std::shared_ptr<Transfer>, HttpError> prepare(HttpRequest request) {
    const std::string shown = without_user_info(request.url);
    if (shut_down.load())
      return std::unexpected(
          failure(HttpError::Kind::Unreachable, shown, "the HTTP client has been shut down"));
    if (!multi)
      return std::unexpected(
          failure(HttpError::Kind::Other, shown, "the HTTP library could not be initialised"));
    auto t = std::make_shared<Transfer>();
    t->shown_url = shown;
    t->max_body = options.limits.max_body_bytes;
    t->max_error_body = options.limits.max_error_body_bytes;
    t->easy.reset(curl_easy_init());
    if (!t->easy)
      return std::unexpected(
          failure(HttpError::Kind::Other, shown, "the HTTP library could not create a handle"));
    CURL* h = t->easy.get();

    const auto add_header = [&](const char* line) {
      curl_slist* next = curl_slist_append(t->headers.get(), line);
      if (next) {
        (void)t->headers.release();
        t->headers.reset(next);
      }
      return next != nullptr;
    };
    bool headers_ok = true;
    if (request.bearer_token)
      headers_ok &= add_header(("Authorization: Bearer " + *request.bearer_token).c_str());
    if (request.json_body)
      headers_ok &= add_header("Content-Type: application/json");
    else if (request.method == HttpMethod::Post)
      headers_ok &= add_header("Content-Type:");  // no form type on an empty POST
    // libcurl would otherwise wait for a "100 Continue" before sending larger bodies.
    headers_ok &= add_header("Expect:");
    if (!headers_ok)
      return std::unexpected(
          failure(HttpError::Kind::Other, shown, "out of memory while building the request"));

    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limits.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.limits.request_timeout.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
    set(CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
    set(CURLOPT_ERRORBUFFER, t->error_text);
    set(CURLOPT_HTTPHEADER, t->headers.get());
    if (request.method == HttpMethod::Post) {
      t->payload = request.json_body ? std::move(*request.json_body) : std::string();
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->payload.size()));
      set(CURLOPT_POSTFIELDS, t->payload.c_str());
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
    if (rc != CURLE_OK)
      return std::unexpected(failure(HttpError::Kind::Other, shown, curl_easy_strerror(rc)));
    return t;
  }

  // ---- the strand's side --------------------------------------------------------------------

  static void settle(Transfer& t, Outcome outcome) {
    t.result = std::move(outcome);
    t.done.cancel();
  }

  void start(const std::shared_ptr<Transfer>& t) {
    if (shut_down.load() || !multi) {
      settle(*t, std::unexpected(failure(HttpError::Kind::Unreachable, t->shown_url,
                                         "the HTTP client has been shut down")));
      return;
    }
    CURL* easy = t->easy.get();
    transfers.emplace(easy, t);
    if (const CURLMcode rc = curl_multi_add_handle(multi.get(), easy); rc != CURLM_OK) {
      transfers.erase(easy);
      settle(*t, std::unexpected(
                     failure(HttpError::Kind::Other, t->shown_url, curl_multi_strerror(rc))));
    }
  }

  // Ends a transfer that has not finished; nothing when it has.
  void abandon(const std::shared_ptr<Transfer>& t, std::string_view why, HttpError::Kind kind) {
    const auto found = transfers.find(t->easy.get());
    if (found == transfers.end()) return;
    transfers.erase(found);
    if (multi) curl_multi_remove_handle(multi.get(), t->easy.get());
    settle(*t, std::unexpected(failure(kind, t->shown_url, why)));
  }

  void drop_transfers(std::string_view why, HttpError::Kind kind) {
    auto all = std::move(transfers);
    transfers.clear();
    for (auto& [easy, t] : all) {
      if (multi) curl_multi_remove_handle(multi.get(), easy);
      settle(*t, std::unexpected(failure(kind, t->shown_url, why)));
    }
  }

  void close_all() {
    drop_transfers("request abandoned: the HTTP client was shut down",
                   HttpError::Kind::ConnectionLost);
    timer.cancel();
    resolver_poll.cancel();
    foreign.clear();
    multi.reset();  // closes the connections kept for reuse
  }

  // Lets libcurl act on a socket (or on its time-out) and settles what it finished.
  void act(curl_socket_t socket, int events) {
    if (!multi) return;
    int running = 0;
    curl_multi_socket_action(multi.get(), socket, events, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      const auto found = transfers.find(easy);
      if (found == transfers.end()) {
        curl_multi_remove_handle(multi.get(), easy);
        continue;
      }
      const std::shared_ptr<Transfer> t = found->second;
      transfers.erase(found);
      Outcome outcome = t->outcome(code);
      // Keeps the connection for the next exchange when it can be reused.
      curl_multi_remove_handle(multi.get(), easy);
      settle(*t, std::move(outcome));
    }
  }

  // Waits for what libcurl wants to know of the socket, one wait per direction at a time.
  void arm(const std::shared_ptr<Watched>& w) {
    arm(w, asio::socket_base::wait_read, &Watched::reading, CURL_POLL_IN, CURL_CSELECT_IN);
    arm(w, asio::socket_base::wait_write, &Watched::writing, CURL_POLL_OUT, CURL_CSELECT_OUT);
  }

  void arm(const std::shared_ptr<Watched>& w, asio::socket_base::wait_type type,
           bool Watched::*pending, int wanted, int event) {
    if (w->closed || !(w->wanted & wanted) || w.get()->*pending) return;
    w.get()->*pending = true;
    w->socket.async_wait(
        type, [self = shared_from_this(), w, pending, wanted, event](std::error_code ec) {
          w.get()->*pending = false;
          self->ready(w, ec, wanted, event);
        });
  }

  void ready(const std::shared_ptr<Watched>& w, std::error_code ec, int wanted, int event) {
    if (w->closed || ec == asio::error::operation_aborted || !(w->wanted & wanted)) return;
    act(w->handle, ec ? CURL_CSELECT_ERR : event);
    // After an error libcurl ends the transfer; waiting again could only spin.
    if (!ec) arm(w);
  }

  void poll_resolver() {
    if (resolver_polling || foreign.empty() || !multi) return;
    resolver_polling = true;
    resolver_poll.expires_after(kResolverPoll);
    resolver_poll.async_wait([self = shared_from_this()](std::error_code ec) {
      self->resolver_polling = false;
      if (ec) return;
      const std::vector<curl_socket_t> polled(self->foreign.begin(), self->foreign.end());
      for (const curl_socket_t s : polled)
        if (self->foreign.contains(s)) self->act(s, 0);  // 0: libcurl looks for itself
      self->poll_resolver();
    });
  }

  // ---- libcurl's callbacks ------------------------------------------------------------------

  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address) noexcept {
    try {
      return static_cast<Impl*>(self)->open(purpose, *address);
    } catch (...) {
      return CURL_SOCKET_BAD;
    }
  }

  curl_socket_t open(curlsocktype purpose, const curl_sockaddr& address) {
    if (purpose != CURLSOCKTYPE_IPCXN || address.socktype != SOCK_STREAM) return CURL_SOCKET_BAD;
    if (address.family != AF_INET && address.family != AF_INET6) return CURL_SOCKET_BAD;
    auto w = std::make_shared<Watched>(asio::ip::tcp::socket(strand));
    asio::error_code ec;
    w->socket.open(address.family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
    if (ec) return CURL_SOCKET_BAD;
    const curl_socket_t handle = w->socket.native_handle();
    w->handle = handle;
    // The number may have been the resolver's a moment ago.
    foreign.erase(handle);
    if (const auto stale = sockets.find(handle); stale != sockets.end()) {
      // Closed behind our back: the number is the new socket's now, and must not be closed.
      stale->second->closed = true;
      (void)stale->second->socket.release(ec);
    }
    sockets.insert_or_assign(handle, std::move(w));
    return handle;
  }

  static int on_close(void* self, curl_socket_t socket) noexcept {
    auto& impl = *static_cast<Impl*>(self);
    const auto found = impl.sockets.find(socket);
    if (found == impl.sockets.end()) return 1;
    found->second->closed = true;
    asio::error_code ignored;
    found->second->socket.close(ignored);
    impl.sockets.erase(found);
    return 0;
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) noexcept {
    try {
      static_cast<Impl*>(self)->watch(socket, what);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  void watch(curl_socket_t socket, int what) {
    if (closing || !multi) return;
    const auto found = sockets.find(socket);
    if (found == sockets.end()) {
      if (what == CURL_POLL_REMOVE) {
        foreign.erase(socket);
      } else {
        foreign.insert(socket);
        poll_resolver();
      }
      return;
    }
    found->second->wanted = what == CURL_POLL_REMOVE ? 0 : what;
    arm(found->second);
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) noexcept {
    try {
      static_cast<Impl*>(self)->set_timer(timeout_ms);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  void set_timer(long timeout_ms) {
    ++timer_generation;
    if (closing || !multi) return;
    if (timeout_ms < 0) {
      timer.cancel();
      return;
    }
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    timer.async_wait(
        [self = shared_from_this(), generation = timer_generation](std::error_code ec) {
          if (ec || generation != self->timer_generation) return;
          self->act(CURL_SOCKET_TIMEOUT, 0);
        });
  }
};

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

HttpClient::~HttpClient() {
  shutdown();
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  // The coroutine keeps the client's state alive until its transfer has been settled.
  const std::shared_ptr<Impl> impl = impl_;
  auto prepared = impl->prepare(std::move(request));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const std::shared_ptr<Transfer> transfer = std::move(*prepared);
  asio::post(impl->strand, [impl, transfer] { impl->start(transfer); });
  try {
    co_await transfer->done.cancelled();
  } catch (...) {
    // The caller gave up: its transfer goes as well, rather than running to its time limit.
    asio::post(impl->strand, [impl, transfer] {
      impl->abandon(transfer, "request abandoned by its caller", HttpError::Kind::Other);
    });
    throw;
  }
  co_return std::move(*transfer->result);
}

void HttpClient::shutdown() {
  if (impl_->shut_down.exchange(true)) return;
  asio::post(impl_->strand, [impl = impl_] { impl->close_all(); });
}

bool HttpClient::is_shut_down() const {
  return impl_->shut_down.load();
}

const HttpClientOptions& HttpClient::options() const {
  return impl_->options;
}

std::string without_user_info(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority);
  const auto at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += url.substr(authority + at + 1);
  return out;
}

}  // namespace tq_sync
