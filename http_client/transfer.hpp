#pragma once
// One GET in flight: its easy handle, every option it is sent with, and what it has read.
#include "http_client/client.hpp"

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace greeter::http_client {

struct ClientCore;

using FetchHandler = boost::asio::any_completion_handler<void(FetchResult)>;

FetchResult failure(std::string text);

/// Where the connections of a transfer are opened and closed: its driver's context.
struct SocketHooks {
  curl_opensocket_callback open;
  curl_closesocket_callback close;
  void* owner;
};

struct Transfer {
  Transfer(std::uint64_t transfer_id, std::size_t limit, FetchHandler waiter);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  /// Makes the easy handle and sets every option of the GET; false if curl refused any.
  bool configure(const std::string& url, ClientCore& core, const SocketHooks& sockets);

  /// The answer, or the failure, once libcurl is done with the transfer.
  FetchResult outcome(CURLcode code);

  const std::uint64_t id;
  CURL* easy = nullptr;
  std::string body;
  const std::size_t body_limit;
  bool over_body_limit = false;
  char error_text[CURL_ERROR_SIZE] = {};
  FetchHandler handler;
  bool waiting = false;  // for a cold client's first connection, not yet handed to libcurl
  bool leading = false;  // that first connection's GET
};

}  // namespace greeter::http_client
