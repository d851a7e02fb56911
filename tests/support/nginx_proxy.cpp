/*
 * Starts an nginx process from a generated configuration and waits until its port accepts
 * connections. The constructor repeats three steps, picking a port, launching and waiting, until
 * one attempt succeeds or the attempts run out. Whether proxy_ holds a value is the state that
 * links them: it ends the loop, answers running() and decides whether the test gets a failure.
 */
#include "tests/support/nginx_proxy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <utility>

#include "tests/support/loopback_port.hpp"

namespace greeter::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;
constexpr int kPortAttempts = 5;
constexpr const char* kProgram = "/usr/sbin/nginx";

// One process (no master, no workers to switch users). Relative paths resolve under the prefix
// given with -p, the test's own directory.
constexpr const char* kConfiguration = R"(daemon off;
master_process off;
pid nginx.pid;
error_log error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path client_body;
  proxy_temp_path proxy;
  client_max_body_size 16m;
  upstream service {
    server 127.0.0.1:UPSTREAM_PORT;
    keepalive 16;
  }
  server {
    listen 127.0.0.1:PORT;
    location / {
      proxy_pass http://service;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
)";

std::string configuration(unsigned short port, unsigned short upstream_port) {
  std::string text = kConfiguration;
  for (const auto& [name, value] : {std::pair{"UPSTREAM_PORT", upstream_port}, {"PORT", port}}) {
    const std::string_view placeholder = name;
    text.replace(text.find(placeholder), placeholder.size(), std::to_string(value));
  }
  return text;
}

// Connects and hangs up without sending a request, so the upstream server need not be running yet.
bool accepts_connections(unsigned short port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
  return !error;
}

}  // namespace

NginxProxy::NginxProxy(unsigned short upstream_port) {
  char directory[] = "/tmp/greeter-nginx-XXXXXX";
  if (mkdtemp(directory) != nullptr) directory_ = directory;
  for (int attempt = 0; attempt < kPortAttempts && !running(); ++attempt) {
    port_ = free_loopback_port();
    // A failed launch() has already cleared proxy_; a process that started but never became ready
    // is dropped here, so the next attempt begins with none.
    if (port_ != 0 && launch(upstream_port) && !wait_until_ready()) proxy_.reset();
  }
  if (!running()) ADD_FAILURE() << "nginx could not be started (is nginx-light installed?)";
}

NginxProxy::~NginxProxy() {
  // The process goes first, as it keeps its log, pid and temporary files in the directory removed
  // below.
  proxy_.reset();
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

bool NginxProxy::launch(unsigned short upstream_port) {
  if (directory_.empty() || access(kProgram, X_OK) != 0) return false;
  const std::string file = directory_ + "/nginx.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // nginx reads it.
  std::ofstream(file) << configuration(port_, upstream_port);
  proxy_.emplace(kProgram, std::vector<std::string>{"-p", directory_, "-e",
                                                    directory_ + "/error.log", "-c", file});
  if (proxy_->started()) return true;
  proxy_.reset();
  return false;
}

bool NginxProxy::wait_until_ready() {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // It exits at once when the port was taken after all.
    if (proxy_->has_exited()) return false;
    if (accepts_connections(port_)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace greeter::testing
