/*
 * Runs real redis-server and redis-sentinel processes on loopback ports for tests and talks to
 * them through hiredis. Construction picks a free port, launches the child and polls until that
 * very child answers, moving to another port if it does not. Failures are recorded as test
 * failures rather than thrown, so callers check running() before relying on a server. The failover
 * group builds on this with a primary, a replica and three sentinels, started in that order
 * because the later ones need the primary's port, and follows a failover by asking the sentinels
 * and the servers themselves.
 */
#include "tests/support/redis_server.hpp"

#include "tests/support/loopback_port.hpp"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace greeter::testing {
namespace {

using namespace std::chrono_literals;

// Applies to each launch, not to all attempts together; a child that exits early ends its wait at
// once.
constexpr auto kStartLimit = 10s;
// A free port may be taken between the probe and the server's bind (by another test's
// outgoing connection, from the same range); the server then exits at once and another port
// is tried. Once, in a full parallel run, all of five attempts failed within 132 ms.
constexpr int kPortAttempts = 20;

// Gives the full path of the first executable match, /usr/bin before /usr/local/bin, or an empty
// string, which makes launch() fail.
std::string installed(std::string_view name) {
  for (const std::string directory : {"/usr/bin/", "/usr/local/bin/"}) {
    if (access((directory + std::string(name)).c_str(), X_OK) == 0) {
      return directory + std::string(name);
    }
  }
  return "";
}

// hiredis allocates its contexts and replies itself, so each must go back through its own free
// function; unique_ptr skips the call for null.
struct ContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using SyncContext = std::unique_ptr<redisContext, ContextFree>;
using SyncReply = std::unique_ptr<redisReply, ReplyFree>;

// Passes each argument with its length, so spaces, zero bytes and empty values arrive unchanged.
// The pointers refer into `arguments`, which outlives the blocking call. A null result means the
// connection failed, with the reason in the context; an error from Redis is a reply like any
// other.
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
  // hiredis reports a failed connection through a context with err set, and returns null only when
  // it cannot make one at all.
  if (!context || context->err != 0) return nullptr;
  redisSetTimeout(context.get(), timeval{10, 0});
  // AUTH is sent only with a password, because a server that has none set answers it with an
  // error.
  if (!password.empty()) {
    const SyncReply reply = run(*context, {"AUTH", password});
    if (!reply || reply->type == REDIS_REPLY_ERROR) return nullptr;
  }
  return context;
}

}  // namespace

RedisServer::RedisServer(std::string password)
    : RedisServer(std::move(password), Kind::server, {}) {}

std::unique_ptr<RedisServer> RedisServer::replica_of(unsigned short primary_port) {
  return std::unique_ptr<RedisServer>(
      new RedisServer("", Kind::replica, {"127.0.0.1", std::to_string(primary_port)}));
}

// The last three settings refer to the service name that the monitor line introduces. The trailing
// 2 there is the quorum: two sentinels must agree that the primary is down. The down-after and
// failover times are in milliseconds.
std::unique_ptr<RedisServer> RedisServer::sentinel_for(const std::string& service_name,
                                                       unsigned short primary_port) {
  return std::unique_ptr<RedisServer>(new RedisServer(
      "", Kind::sentinel,
      {"sentinel monitor " + service_name + " 127.0.0.1 " + std::to_string(primary_port) + " 2",
       "sentinel down-after-milliseconds " + service_name + " 1000",
       "sentinel failover-timeout " + service_name + " 5000",
       "sentinel parallel-syncs " + service_name + " 1"}));
}

RedisServer::RedisServer(std::string password, Kind kind, std::vector<std::string> settings)
    : password_(std::move(password)), kind_(kind), settings_(std::move(settings)) {
  // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
  // X's. If it fails, directory_ stays empty and launch() refuses to run.
  char directory[] = "/tmp/greeter-redis-XXXXXX";
  if (mkdtemp(directory) != nullptr) directory_ = directory;
  for (int attempt = 0; attempt < kPortAttempts && !running(); ++attempt) {
    port_ = free_loopback_port();
    // launch() clears server_ itself when it fails; a child that started but never became ready is
    // dropped here, so that the next round can try another port.
    if (port_ != 0 && launch() && !wait_until_ready()) stop();
  }
  if (!running()) {
    ADD_FAILURE() << (kind_ == Kind::sentinel ? "redis-sentinel" : "redis-server")
                  << " could not be started (is it installed?)";
  }
}

RedisServer::~RedisServer() {
  // The child is let go before its directory is deleted, since it works in there.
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

// Reuses port_, unlike the constructor's search, so addresses handed out earlier still hold; if
// another process has taken the port meanwhile, the test gets a failure. Does nothing while the
// server is running.
void RedisServer::start() {
  if (running()) return;
  if (!launch() || !wait_until_ready()) {
    stop();
    ADD_FAILURE() << "redis-server could not be started again on port " << port_;
  }
}

// A stopped process keeps its sockets open: the system can still complete connections to it, but
// no command is answered. Clients therefore see a server that hangs, not one that refuses them.
void RedisServer::freeze() {
  if (running()) kill(server_->pid(), SIGSTOP);
}

void RedisServer::thaw() {
  if (running()) kill(server_->pid(), SIGCONT);
}

// Starts the child on port_ and returns without waiting for it to listen; wait_until_ready() does
// that. In both forms the server is told not to daemonize, so it keeps the process id that the
// readiness check compares.
bool RedisServer::launch() {
  const std::string program =
      installed(kind_ == Kind::sentinel ? "redis-sentinel" : "redis-server");
  if (program.empty() || directory_.empty()) return false;
  std::vector<std::string> arguments;
  if (kind_ == Kind::sentinel) {
    // A sentinel needs a file of its own, which it rewrites as it learns.
    const std::string file = directory_ + "/sentinel.conf";
    // Truncating drops whatever an earlier run wrote into the file, so each launch begins from
    // settings_ and the current port.
    std::ofstream config(file, std::ios::trunc);
    config << "port " << port_ << "\nbind 127.0.0.1\ndaemonize no\nloglevel warning\n"
           << "logfile " << directory_ << "/sentinel.log\ndir " << directory_ << "\n";
    for (const std::string& line : settings_) config << line << "\n";
    // The lines must have reached the file before the child opens it.
    if (!config.flush()) return false;
    arguments.push_back(file);
  } else {
    arguments = {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no", "--dir", directory_, "--daemonize", "no", "--loglevel",
                 "warning",
                 // A replica gets its copy at once instead of after five seconds.
                 "--repl-diskless-sync-delay", "0"};
  }
  if (kind_ == Kind::replica) {
    arguments.insert(arguments.end(), {"--replicaof", settings_.at(0), settings_.at(1)});
  }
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
    // It exits at once when the port was taken after all.
    if (server_->has_exited()) return false;
    // Another test may have started its server on the same port first: ours answers
    // with our child's process id.
    if (const SyncContext context = connect_to(port_, password_)) {
      // The newline before and the carriage return after pin down the whole number: process id 412
      // does not match "process_id:4127\r".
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

// Opens a new connection for each call, so connection state such as a selected database does not
// carry over. The reply is flattened to text: integer 42 becomes "42", an array gives one line per
// element, and nil gives "". An error from Redis comes back as its message without failing the
// test.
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
      // Nil, integer and nested array elements have no string and leave an empty line, so the
      // number of newlines still equals the number of elements.
      if (reply->element[i]->str != nullptr)
        lines.append(reply->element[i]->str, reply->element[i]->len);
      lines += '\n';
    }
    return lines;
  }
  if (reply->str == nullptr) return "";
  return std::string(reply->str, reply->len);
}

RedisFailoverGroup::RedisFailoverGroup(std::string service_name)
    : service_name_(std::move(service_name)), primary_(std::make_unique<RedisServer>()) {
  // Each early return leaves the group not running; the server that could not start has already
  // recorded the failure.
  if (!primary_->running()) return;
  replica_ = RedisServer::replica_of(primary_->port());
  if (!replica_->running()) return;
  for (int i = 0; i < 3; ++i) {
    sentinels_.push_back(RedisServer::sentinel_for(service_name_, primary_->port()));
    if (!sentinels_.back()->running()) return;
  }
  running_ = wait_until_aware(30s);
  if (!running_) ADD_FAILURE() << "the sentinels did not find each other and the replica";
}

// Names the sentinels and the service instead of the primary's port, so the address remains usable
// after a failover.
redis::ServerAddress RedisFailoverGroup::address() const {
  redis::ServerAddress address{"", 6379, "", 0};
  for (const auto& sentinel : sentinels_)
    address.sentinels.push_back({"127.0.0.1", sentinel->port()});
  address.service_name = service_name_;
  return address;
}

unsigned short RedisFailoverGroup::named_primary_port() const {
  for (const auto& sentinel : sentinels_) {
    if (!sentinel->running()) continue;
    const std::string named =
        sentinel->command({"SENTINEL", "get-master-addr-by-name", service_name_});
    const auto line_end = named.find('\n');
    if (line_end == std::string::npos) continue;
    return static_cast<unsigned short>(std::stoi(named.substr(line_end + 1)));
  }
  return 0;
}

// "OK" means that the sentinel has begun the failover, not that it is finished;
// wait_for_promotion() watches for the end. Needs at least one sentinel.
bool RedisFailoverGroup::fail_over_by_hand() {
  return sentinels_.front()->command({"SENTINEL", "FAILOVER", service_name_}) == "OK";
}

// Wants both views to agree: a sentinel names a port other than the old one, and the server there
// calls itself master. ROLE's first element is the role, so its flattened reply starts with it. A
// port belonging to neither server, 0 included, gives false.
bool RedisFailoverGroup::promoted_from(unsigned short old_port) const {
  const unsigned short named = named_primary_port();
  const RedisServer* server = named == replica_->port()   ? replica_.get()
                              : named == primary_->port() ? primary_.get()
                                                          : nullptr;
  return named != old_port && server != nullptr && server->running() &&
         server->command({"ROLE"}).starts_with("master");
}

// Checks once before looking at the clock, so even a zero limit gets one try. `old_port` has to be
// the primary's port from before the failover.
bool RedisFailoverGroup::wait_for_promotion(unsigned short old_port,
                                            std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!promoted_from(old_port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A failover needs the replica known and a majority of sentinels that know each other; the
// replica holds what the primary held once its link is up.
bool RedisFailoverGroup::wait_until_aware(std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    bool aware = true;
    for (const auto& sentinel : sentinels_) {
      // Each of the three sentinels must list the two others, which command() flattens to "\n\n",
      // and at least one replica.
      const std::string others = sentinel->command({"SENTINEL", "sentinels", service_name_});
      const std::string replicas = sentinel->command({"SENTINEL", "replicas", service_name_});
      // Arrays of arrays: one empty line for each sentinel or replica known.
      aware = aware && std::count(others.begin(), others.end(), '\n') >= 2 && !replicas.empty();
    }
    const std::string replication = replica_->command({"INFO", "replication"});
    if (aware && replication.find("master_link_status:up") != std::string::npos) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

}  // namespace greeter::testing
