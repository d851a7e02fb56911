#include "http/request_buffer.hpp"

#include "platform/thread_own.hpp"

#include <cassert>
#include <cstring>
#include <vector>

namespace greeter::http {
namespace {

// Storage of the first size, kept per thread between requests so that a busy connection does not
// allocate for each one; a few are enough, since a thread serves one request at a time. What is
// kept is counted against no budget, and every I/O thread keeps its own.
constexpr std::size_t kMostSpares = 4;

std::vector<std::unique_ptr<char[]>>& spares() {
  return platform::thread_own<std::vector<std::unique_ptr<char[]>>>();
}

}  // namespace

RequestBuffer::~RequestBuffer() {
  if (held()) give_back();
}

bool RequestBuffer::take() {
  assert(!held());
  if (!budget_.take(kFirstSize)) return false;
  auto& kept = spares();
  if (kept.empty()) {
    storage_ = std::make_unique_for_overwrite<char[]>(kFirstSize);
  } else {
    storage_ = std::move(kept.back());
    kept.pop_back();
  }
  capacity_ = kFirstSize;
  kept_ = start_ = end_ = 0;
  return true;
}

void RequestBuffer::give_back() {
  budget_.give_back(capacity_);
  auto& kept = spares();
  // Only blocks of the first size are kept, since take() hands a spare out as kFirstSize bytes; a
  // grown block is freed.
  if (capacity_ == kFirstSize && kept.size() < kMostSpares) kept.push_back(std::move(storage_));
  storage_.reset();
  capacity_ = kept_ = start_ = end_ = 0;
}

boost::asio::mutable_buffer RequestBuffer::free_space() {
  if (start_ > kept_) {
    // With kept_ 300, start_ 1000 and end_ 1200, the 200 unread bytes move to 300 and end_ becomes
    // 500. The ranges may overlap, hence memmove.
    std::memmove(storage_.get() + kept_, storage_.get() + start_, end_ - start_);
    end_ -= start_ - kept_;
    start_ = kept_;
  }
  return {storage_.get() + end_, capacity_ - end_};
}

void RequestBuffer::consume(std::size_t used) {
  start_ += used;
  if (start_ == end_) start_ = end_ = kept_;
}

bool RequestBuffer::grow_to(std::size_t wanted) {
  assert(kept_ == 0 && wanted > capacity_);
  const std::size_t capacity = whole_page_capacity(wanted);
  // Only the increase is charged; a refusal leaves the buffer as it was.
  if (!budget_.take(capacity - capacity_)) return false;
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  std::memcpy(grown.get(), storage_.get() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  storage_ = std::move(grown);
  capacity_ = capacity;
  return true;
}

void RequestBuffer::keep_header(std::size_t size) {
  assert(kept_ == 0 && start_ == 0 && size <= end_);
  kept_ = start_ = size;
  if (start_ == end_) start_ = end_ = kept_;
}

void RequestBuffer::next_request() {
  kept_ = 0;
  free_space();
}

}  // namespace greeter::http
