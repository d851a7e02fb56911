/*
 * Digests the whole ticket, but keeps a view of its text only up to 256 bytes inclusive.
 */
#include "backend/sessions/session_store.hpp"

namespace greeter::sessions {

NoticedTicket noticed_ticket(std::string_view ticket) {
  return {ticket_digest(ticket),
          ticket.size() <= kLongestTicketNamed ? ticket : std::string_view()};
}

}  // namespace greeter::sessions
