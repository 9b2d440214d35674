#include "tq_sync/http_client.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "tq_core/async/blocking.hpp"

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

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

struct HttpClient::Impl {
  Impl(asio::any_io_executor b, HttpClientOptions o)
      : blocking(std::move(b)), options(std::move(o)) {}

  asio::any_io_executor blocking;
  HttpClientOptions options;
  std::atomic<bool> shut_down{false};
  std::mutex lock;
  std::vector<Easy> idle;  // handles with their open connections, waiting for the next call

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(self)->shut_down.load() ? 1 : 0;
  }

  Easy acquire() {
    {
      std::lock_guard guard(lock);
      if (!idle.empty()) {
        Easy e = std::move(idle.back());
        idle.pop_back();
        return e;
      }
    }
    return Easy(curl_easy_init());
  }

  void release(Easy e) {
    std::lock_guard guard(lock);
    if (!shut_down.load()) idle.push_back(std::move(e));
  }

  std::expected<HttpResponse, std::string> perform(const HttpRequest& request) {
    const auto fail = [&](std::string_view why) {
      return std::unexpected(
          fmt::format("error sending request for url ({}): {}", request.url, why));
    };
    if (shut_down.load()) return fail("the HTTP client has been shut down");
    if (!curl_ready()) return fail("the HTTP library could not be initialised");
    Easy easy = acquire();
    if (!easy) return fail("the HTTP library could not create a handle");
    CURL* h = easy.get();
    // Options of an earlier call go; the connections it left open stay for reuse.
    curl_easy_reset(h);

    char error_text[CURL_ERROR_SIZE] = {};
    std::string body;
    Slist headers;
    const auto add_header = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next) {
        (void)headers.release();
        headers.reset(next);
      }
      return next != nullptr;
    };
    bool headers_ok = true;
    if (request.bearer_token)
      headers_ok &= add_header("Authorization: Bearer " + *request.bearer_token);
    if (request.json_body)
      headers_ok &= add_header("Content-Type: application/json");
    else if (request.method == HttpMethod::Post)
      headers_ok &= add_header("Content-Type:");  // no form type on an empty POST

    // libcurl would otherwise wait for a "100 Continue" before sending larger bodies.
    headers_ok &= add_header("Expect:");
    if (!headers_ok) return fail("out of memory while building the request headers");

    const long connect_ms = static_cast<long>(options.limits.connect_timeout.count());
    const long total_ms = static_cast<long>(options.limits.request_timeout.count());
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
    set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    set(CURLOPT_TIMEOUT_MS, total_ms);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &append_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_HTTPHEADER, headers.get());
    if (request.method == HttpMethod::Post) {
      const std::string& payload = request.json_body ? *request.json_body : std::string();
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      set(CURLOPT_COPYPOSTFIELDS, payload.c_str());
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
    if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));

    rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      std::string why = error_text[0] ? std::string(error_text) : curl_easy_strerror(rc);
      if (rc == CURLE_ABORTED_BY_CALLBACK) why = "request abandoned: the HTTP client was shut down";
      release(std::move(easy));
      return fail(why);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    release(std::move(easy));
    HttpResponse response;
    response.status = static_cast<std::uint16_t>(status);
    response.body = std::move(body);
    return response;
  }
};

HttpClient::HttpClient(asio::any_io_executor blocking, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(blocking), std::move(options))) {}

HttpClient::~HttpClient() = default;

asio::awaitable<std::expected<HttpResponse, std::string>> HttpClient::send(HttpRequest request) {
  // The step keeps the client's state alive, so a client dropped while a transfer runs on the
  // pool does not pull it from under the transfer.
  auto step = [impl = impl_, request = std::move(request)] { return impl->perform(request); };
  co_return co_await tq_core::async::run_blocking(impl_->blocking, std::move(step));
}

void HttpClient::shutdown() {
  impl_->shut_down.store(true);
  std::vector<Easy> idle;
  {
    std::lock_guard guard(impl_->lock);
    idle.swap(impl_->idle);
  }
}

bool HttpClient::is_shut_down() const {
  return impl_->shut_down.load();
}

const HttpClientOptions& HttpClient::options() const {
  return impl_->options;
}

}  // namespace tq_sync
