#include "backend/signon/session_store.hpp"

namespace greeter::signon {

boost::asio::awaitable<StoreChange> sign_out_session(SessionStore& store,
                                                     std::string_view session_id) {
  const auto ticket = co_await store.find_session(session_id);
  if (ticket.failed()) co_return StoreChange::failure_of(ticket.failure);
  if (ticket.found()) {
    auto removed = co_await store.remove_ticket(ticket.value);
    if (removed.failed()) co_return removed;
  }
  co_return co_await store.remove_session(session_id);
}

}  // namespace greeter::signon
