#include "redis/asio_events.hpp"

#include <hiredis/async.h>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>

namespace greeter::redis {
namespace {

namespace asio = boost::asio;
using Wait = asio::posix::descriptor_base::wait_type;

// What hiredis asked for and what waits are in flight. Waits hold the state, so it lives
// until the last of them has run, even after hiredis freed the context.
struct EventState : std::enable_shared_from_this<EventState> {
  EventState(redisAsyncContext* given, const asio::any_io_executor& executor)
      : context(given), socket(executor) {}

  redisAsyncContext* context;
  asio::posix::stream_descriptor socket;
  std::function<void()> on_closed;
  bool attached = true;
  bool read_wanted = false;
  bool write_wanted = false;
  bool read_waiting = false;
  bool write_waiting = false;
  std::shared_ptr<EventState> held_by_hiredis;
};

EventState& state_of(void* data) {
  return *static_cast<EventState*>(data);
}

bool& wanted(EventState& state, Wait wait) {
  return wait == Wait::wait_read ? state.read_wanted : state.write_wanted;
}

bool& waiting(EventState& state, Wait wait) {
  return wait == Wait::wait_read ? state.read_waiting : state.write_waiting;
}

// One wait per direction at a time; hiredis asks again after every read and every
// unfinished write, so a finished wait re-arms only while its direction is still wanted.
void wait_for(EventState& state, Wait wait) {
  if (!state.attached || waiting(state, wait)) return;
  waiting(state, wait) = true;
  state.socket.async_wait(
      wait, [held = state.shared_from_this(), wait](const boost::system::error_code& error) {
        waiting(*held, wait) = false;
        if (error == asio::error::operation_aborted || !held->attached || !wanted(*held, wait)) {
          return;
        }
        // Any other error is left to hiredis: its read or write finds it and closes the context.
        if (wait == Wait::wait_read) {
          redisAsyncHandleRead(held->context);
        } else {
          redisAsyncHandleWrite(held->context);
        }
        if (held->attached && wanted(*held, wait)) wait_for(*held, wait);
      });
}

void add_read(void* data) {
  state_of(data).read_wanted = true;
  wait_for(state_of(data), Wait::wait_read);
}

void del_read(void* data) {
  state_of(data).read_wanted = false;
}

void add_write(void* data) {
  state_of(data).write_wanted = true;
  wait_for(state_of(data), Wait::wait_write);
}

void del_write(void* data) {
  state_of(data).write_wanted = false;
}

// Called by hiredis just before it closes the socket and frees the context.
void cleanup(void* data) {
  EventState& state = state_of(data);
  const std::shared_ptr<EventState> keep = std::move(state.held_by_hiredis);
  state.attached = false;
  state.read_wanted = false;
  state.write_wanted = false;
  state.context = nullptr;
  // hiredis closes the socket itself; waits in flight end as aborted.
  state.socket.release();
  if (auto on_closed = std::move(state.on_closed)) on_closed();
}

}  // namespace

bool attach_asio_events(redisAsyncContext* context, const asio::any_io_executor& executor,
                        std::function<void()> on_closed) {
  auto state = std::make_shared<EventState>(context, executor);
  boost::system::error_code error;
  state->socket.assign(context->c.fd, error);
  if (error) return false;
  state->on_closed = std::move(on_closed);
  state->held_by_hiredis = state;
  context->ev.data = state.get();
  context->ev.addRead = add_read;
  context->ev.delRead = del_read;
  context->ev.addWrite = add_write;
  context->ev.delWrite = del_write;
  context->ev.cleanup = cleanup;
  return true;
}

}  // namespace greeter::redis
