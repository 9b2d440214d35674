#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace tq_system {

// A company server that accepts connections and never says a word.
class SilentServer {
 public:
  SilentServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentServer() {
    io_.stop();
    thread_.join();
  }
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::size_t connections() {
    std::lock_guard guard(lock_);
    return held_.size();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      {
        std::lock_guard guard(lock_);
        held_.push_back(std::make_unique<asio::ip::tcp::socket>(std::move(socket)));
      }
      accept();
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::mutex lock_;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held_;
  std::thread thread_;
};

}  // namespace tq_system
