#include "backend/service.hpp"

#include "backend/routes.hpp"
#include "backend/signon/in_memory_session_store.hpp"

namespace greeter::backend {
namespace {

http_client::ClientSettings client_settings(const ServiceSettings& settings) {
  http_client::ClientSettings client;
  client.ca_file = settings.ca_file;
  return client;
}

}  // namespace

Service::Service(ServiceSettings settings) : client_(client_settings(settings)) {
  router_.add("/healthz", health);
  router_.add("/", greeting);
  router_.add("/logout", sign_out);

  signon::GateSettings gate_settings;
  // The base URL is fixed when the service is built, so it always parses.
  if (auto base = url::parse_absolute_url(settings.cas_base_url))
    gate_settings.cas_base_url = *base;
  if (!settings.service_base_url.empty()) {
    if (auto address = url::parse_absolute_url(settings.service_base_url))
      gate_settings.public_address = *address;
  }
  gate_ = std::make_unique<signon::Gate>(
      std::move(gate_settings), signon::make_in_memory_session_store(settings.sessions),
      [this](std::string address) { return client_.get(std::move(address)); });

  server_ = std::make_unique<http::Server>(
      http::ServerSettings{settings.listen_address,
                           gate_->wrap([this](http::Request& request, http::Response& response,
                                              signon::RequestSession& session) {
                             return router_(request, response, session);
                           }),
                           settings.log, settings.threads});
}

Service::~Service() {
  server_->stop();
}

std::optional<std::string> Service::listen() {
  return server_->listen();
}
unsigned short Service::port() const {
  return server_->port();
}
std::optional<std::string> Service::serve() {
  return server_->serve();
}
void Service::stop() {
  server_->stop();
}

}  // namespace greeter::backend
