#pragma once
// The two tables in this process's memory, each behind its own readers-writer lock
// held for one lookup or change.
#include "backend/signon/session_store.hpp"

#include <memory>

namespace greeter::signon {

std::shared_ptr<SessionStore> make_in_memory_session_store();

}  // namespace greeter::signon
