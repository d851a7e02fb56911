#include "tests/support/redis_server.hpp"

#include "tests/support/loopback_port.hpp"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace greeter::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;
constexpr int kPortAttempts = 5;

std::string server_program() {
  for (const char* candidate : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

struct ContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using SyncContext = std::unique_ptr<redisContext, ContextFree>;
using SyncReply = std::unique_ptr<redisReply, ReplyFree>;

SyncReply run(redisContext& context, const std::vector<std::string>& arguments) {
  std::vector<const char*> starts;
  std::vector<std::size_t> lengths;
  for (const std::string& argument : arguments) {
    starts.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  return SyncReply(static_cast<redisReply*>(redisCommandArgv(
      &context, static_cast<int>(arguments.size()), starts.data(), lengths.data())));
}

SyncContext connect_to(unsigned short port, const std::string& password) {
  SyncContext context(redisConnectWithTimeout("127.0.0.1", port, timeval{2, 0}));
  if (!context || context->err != 0) return nullptr;
  redisSetTimeout(context.get(), timeval{10, 0});
  if (!password.empty()) {
    const SyncReply reply = run(*context, {"AUTH", password});
    if (!reply || reply->type == REDIS_REPLY_ERROR) return nullptr;
  }
  return context;
}

}  // namespace

RedisServer::RedisServer(std::string password) : password_(std::move(password)) {
  char directory[] = "/tmp/greeter-redis-XXXXXX";
  if (mkdtemp(directory) != nullptr) directory_ = directory;
  for (int attempt = 0; attempt < kPortAttempts && !running(); ++attempt) {
    port_ = free_loopback_port();
    if (port_ != 0 && launch() && !wait_until_ready()) stop();
  }
  if (!running()) ADD_FAILURE() << "redis-server could not be started (is it installed?)";
}

RedisServer::~RedisServer() {
  stop();
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

redis::ServerAddress RedisServer::address() const {
  return redis::ServerAddress{"127.0.0.1", port_, password_, 0};
}

void RedisServer::stop() {
  server_.reset();
}

void RedisServer::start() {
  if (running()) return;
  if (!launch() || !wait_until_ready()) {
    stop();
    ADD_FAILURE() << "redis-server could not be started again on port " << port_;
  }
}

bool RedisServer::launch() {
  const std::string program = server_program();
  if (program.empty() || directory_.empty()) return false;
  std::vector<std::string> arguments = {"--port",       std::to_string(port_),
                                        "--bind",       "127.0.0.1",
                                        "--save",       "",
                                        "--appendonly", "no",
                                        "--dir",        directory_,
                                        "--daemonize",  "no",
                                        "--loglevel",   "warning"};
  if (!password_.empty()) {
    arguments.push_back("--requirepass");
    arguments.push_back(password_);
  }
  server_.emplace(program, std::move(arguments));
  if (server_->started()) return true;
  server_.reset();
  return false;
}

bool RedisServer::wait_until_ready() {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // It exits at once when the port was taken after all; left unreaped for its owner.
    siginfo_t exited{};
    if (waitid(P_PID, static_cast<id_t>(server_->pid()), &exited, WEXITED | WNOHANG | WNOWAIT) ==
            0 &&
        exited.si_pid == server_->pid()) {
      return false;
    }
    // Another test may have started its server on the same port first: ours answers
    // with our child's process id.
    if (const SyncContext context = connect_to(port_, password_)) {
      const SyncReply reply = run(*context, {"INFO", "server"});
      if (reply && reply->type == REDIS_REPLY_STRING &&
          std::string_view(reply->str, reply->len)
                  .find("\nprocess_id:" + std::to_string(server_->pid()) + "\r") !=
              std::string_view::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string RedisServer::command(const std::vector<std::string>& arguments) const {
  const SyncContext context = connect_to(port_, password_);
  if (!context) {
    ADD_FAILURE() << "cannot reach redis-server on port " << port_;
    return "";
  }
  const SyncReply reply = run(*context, arguments);
  if (!reply) {
    ADD_FAILURE() << "no reply from redis-server: " << context->errstr;
    return "";
  }
  if (reply->type == REDIS_REPLY_INTEGER) return std::to_string(reply->integer);
  if (reply->type == REDIS_REPLY_ARRAY) {
    std::string lines;
    for (std::size_t i = 0; i < reply->elements; ++i) {
      if (reply->element[i]->str != nullptr)
        lines.append(reply->element[i]->str, reply->element[i]->len);
      lines += '\n';
    }
    return lines;
  }
  if (reply->str == nullptr) return "";
  return std::string(reply->str, reply->len);
}

}  // namespace greeter::testing
