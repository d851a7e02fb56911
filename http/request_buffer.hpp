#pragma once
// The bytes of one request as they arrive: first its header, which then stays in place until
// the request is answered (the request's fields are views into it), then its body passing
// through, and whatever the client sent after it. Storage is taken for a request and given
// back when the connection falls idle; all of it counts against the memory budget.
#include "http/memory_budget.hpp"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace greeter::http {

class RequestBuffer {
 public:
  // What a request starts with; most headers fit in it.
  static constexpr std::size_t kFirstSize = 16 * 1024;

  explicit RequestBuffer(MemoryBudget& budget) : budget_(budget) {}
  ~RequestBuffer();
  RequestBuffer(const RequestBuffer&) = delete;
  RequestBuffer& operator=(const RequestBuffer&) = delete;

  // Takes storage of kFirstSize bytes, a spare one of the thread's when there is one; false when
  // the budget has no room for it.
  bool take();
  // Gives the storage back, dropping whatever it holds.
  void give_back();
  bool held() const { return storage_ != nullptr; }

  std::string_view unread() const { return {storage_.get() + start_, end_ - start_}; }
  bool empty() const { return start_ == end_; }
  std::size_t capacity() const { return capacity_; }
  // Where the next read goes: everything after what is unread, which first moves down to the
  // header (or the front) so the room is as large as it can be.
  boost::asio::mutable_buffer free_space();
  void commit(std::size_t read) { end_ += read; }
  void consume(std::size_t used);

  // Grows the storage to at least `wanted` bytes (to the end of its last page), keeping what is
  // buffered; false when the budget has no room for it. Only before a header is kept: its fields
  // point into the storage.
  bool grow_to(std::size_t wanted);
  // The first `size` unread bytes are the header: they stay where they are.
  void keep_header(std::size_t size);
  // Forgets the header; what is unread is the start of the next request and moves to the front.
  void next_request();

 private:
  MemoryBudget& budget_;
  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t kept_ = 0;  // the header's bytes, at the front
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace greeter::http
