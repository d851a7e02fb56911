#pragma once
// One I/O context's libcurl multi handle and the connections it keeps, driven by that
// context's own sockets and a timer.
#include "http_client/client_core.hpp"
#include "http_client/transfer.hpp"

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace greeter::http_client {

struct Watch;

/// Used on the context's thread only.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(std::shared_ptr<ClientCore> core, boost::asio::any_io_executor executor);
  /// At the context's end the waiters go with it; otherwise stop() answered them already.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  bool ready() const { return multi_ != nullptr; }
  ClientCore& core() const { return *core_; }

  /// Starts the GET; `handler` gets its outcome from the context's queue.
  void start(std::string url, FetchHandler handler);

  /// Every exchange in flight fails with `why`.
  void stop(const std::string& why);

 private:
  void cancel(std::uint64_t id);
  void wait_for_first_connection();
  void admit_waiting();
  void hand_over(std::uint64_t id);
  void act(curl_socket_t socket, int events);
  void fit_pool_to_budget();
  void finish_done_transfers();
  std::unique_ptr<Transfer> remove(std::uint64_t id, bool answered = false);
  void complete(Transfer& transfer, FetchResult result);
  void became_quiet();

  static curl_socket_t open_socket(void* driver, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* driver, curl_socket_t socket);
  static int on_socket(CURL*, curl_socket_t socket, int what, void* driver, void*);
  static int on_timer(CURLM*, long milliseconds, void* driver);

  curl_socket_t open_connection(curlsocktype purpose, const curl_sockaddr& address);
  void close_connection(curl_socket_t handle);
  void watch(curl_socket_t handle, int what);
  void count_idle(Watch& watch, bool idle);
  void arm(const std::shared_ptr<Watch>& watch);
  void wait_for(const std::shared_ptr<Watch>& watch, int direction, bool Watch::*pending,
                boost::asio::ip::tcp::socket::wait_type type);
  void on_ready(const std::shared_ptr<Watch>& watch, int direction,
                boost::system::error_code error);
  void set_timer(long milliseconds);

  const std::shared_ptr<ClientCore> core_;
  const boost::asio::any_io_executor executor_;
  CURLM* multi_ = nullptr;
  boost::asio::steady_timer timer_;       // libcurl's next timeout
  boost::asio::steady_timer cold_timer_;  // how long GETs here wait for a cold client's first
  bool waiting_ = false;                  // some GETs here wait for it
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> sockets_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> in_flight_;
  std::uint64_t last_id_ = 0;
  long owned_ = 0;  // connections' sockets open
  long idle_ = 0;   // of them, those idle in the pool
  long max_connects_ = 0;
  boost::asio::any_io_executor work_;  // keeps the context running while transfers are in flight
};

}  // namespace greeter::http_client
