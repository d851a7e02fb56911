/*
 * Builds the compound session operations from the store's single-step calls, for stores that do
 * not override them with one step. Steps run strictly in turn, and the first failed one ends the
 * operation with its reason. An identity is reached in two hops, from session to ticket and from
 * ticket to identity.
 */
#include "backend/signon/session_store.hpp"

namespace greeter::signon {

boost::asio::awaitable<StoreLookup<IdentityHandle>> SessionStore::find_session_identity(
    std::string_view session_id) {
  const auto ticket = co_await find_session(session_id);
  if (!ticket.found())
    co_return StoreLookup<IdentityHandle>{ticket.outcome, nullptr, ticket.failure};
  auto identity = co_await find_ticket(ticket.value);
  if (identity.failed()) co_return identity;
  // An absent ticket is turned into found with the empty handle, which tells a logged-out session
  // from one that was never bound.
  co_return StoreLookup<IdentityHandle>::of(std::move(identity.value));
}

boost::asio::awaitable<StoreLookup<IdentityHandle>> SessionStore::sign_in_session(
    std::string_view session_id, std::string_view ticket, IdentityHandle identity) {
  const auto recorded = co_await record_ticket(ticket, std::move(identity));
  if (recorded.failed()) co_return StoreLookup<IdentityHandle>::failure_of(recorded.failure);
  const auto bound = co_await bind_session(session_id, ticket);
  if (bound.failed()) co_return StoreLookup<IdentityHandle>::failure_of(bound.failure);
  // A logout notice may have removed the ticket since it was recorded.
  auto found = co_await find_ticket(ticket);
  if (found.failed()) co_return found;
  co_return StoreLookup<IdentityHandle>::of(std::move(found.value));
}

boost::asio::awaitable<StoreChange> sign_out_session(SessionStore& store,
                                                     std::string_view session_id) {
  const auto ticket = co_await store.find_session(session_id);
  if (ticket.failed()) co_return StoreChange::failure_of(ticket.failure);
  if (ticket.found()) {
    auto removed = co_await store.remove_ticket(ticket.value);
    if (removed.failed()) co_return removed;
  }
  // The session goes last because it is the only way here to learn the ticket: removed first, a
  // failed ticket removal could not be repeated.
  co_return co_await store.remove_session(session_id);
}

}  // namespace greeter::signon
