#pragma once
// Maps request paths to routes: a literal path matches itself, a path ending in "/"
// matches everything below it, and the most specific pattern wins.
#include "backend/signon/gate.hpp"

#include <string>
#include <vector>

namespace greeter::backend {

class Router {
 public:
  void add(std::string pattern, signon::GatedHandler route);

  // Cleans the path (301 to the clean one), then runs the matching route.
  boost::asio::awaitable<void> operator()(http::Request& request, http::Response& response,
                                          signon::RequestSession& session) const;

 private:
  const signon::GatedHandler* match(std::string_view path) const;

  std::vector<std::pair<std::string, signon::GatedHandler>> routes_;
};

}  // namespace greeter::backend
