#include "redis/protocol.hpp"

#include <hiredis/hiredis.h>

#include <array>
#include <charconv>
#include <limits>
#include <vector>

namespace greeter::redis {
namespace {

// Above the longest value the service stores (a user name, bounded by the CAS answer's
// 10 MiB limit): a server that sends more for one reply is not answering our commands.
constexpr std::size_t kLongestReply = 16 * 1024 * 1024;

// hiredis builds each reply through these, straight into our Reply: the outermost one into
// the reader's slot (the reader's private data), each element appended to the array that
// holds it as it arrives. Only the outermost is ever freed.
// A null answer makes hiredis give up on the bytes ("out of memory"): so it is for a reply that
// would take more room than the longest one taken, whatever length the server declared, and
// for an allocation that failed (nothing may throw through hiredis's C).
Reply* place_of(const redisReadTask* task, std::size_t text_length) {
  auto* building = static_cast<ReplyInProgress*>(task->privdata);
  building->held += sizeof(Reply) + text_length;
  if (building->held > kLongestReply) return nullptr;
  if (task->parent == nullptr) return &building->reply;
  auto& elements = static_cast<Reply*>(task->parent->obj)->elements;
  if (static_cast<std::size_t>(task->idx) != elements.size()) return nullptr;
  return &elements.emplace_back();
}

void* make_text(const redisReadTask* task, char* bytes, std::size_t length) try {
  Reply* reply = place_of(task, length);
  if (reply == nullptr) return nullptr;
  switch (task->type) {
    case REDIS_REPLY_ERROR: reply->kind = Reply::Kind::error; break;
    case REDIS_REPLY_STATUS: reply->kind = Reply::Kind::status; break;
    default: reply->kind = Reply::Kind::string; break;
  }
  reply->text.assign(bytes, length);
  return reply;
} catch (...) {
  return nullptr;
}

// A reply of a kind without text: an array (filled as its elements arrive), an integer or nil.
void* make_bare(const redisReadTask* task, Reply::Kind kind) try {
  Reply* reply = place_of(task, 0);
  if (reply == nullptr) return nullptr;
  reply->kind = kind;
  return reply;
} catch (...) {
  return nullptr;
}

void* make_array(const redisReadTask* task, int /*elements*/) {
  return make_bare(task, Reply::Kind::array);
}

void* make_integer(const redisReadTask* task, long long value) {
  auto* reply = static_cast<Reply*>(make_bare(task, Reply::Kind::integer));
  if (reply != nullptr) reply->integer = value;
  return reply;
}

void* make_nil(const redisReadTask* task) {
  return make_bare(task, Reply::Kind::nil);
}

void forget(void* reply) {
  *static_cast<Reply*>(reply) = Reply{};
}

redisReplyObjectFunctions kIntoReply{make_text, make_array, make_integer, make_nil, forget};

}  // namespace

// The protocol's framing is simple enough to write straight into the buffer: no allocation
// and no formatting call of its own per command (hiredis's formatter makes both).
void append_command(std::string& out, std::span<const std::string_view> arguments) {
  std::array<char, std::numeric_limits<std::size_t>::digits10 + 1> digits;
  const auto append_count = [&](char kind, std::size_t count) {
    out += kind;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), count).ptr;
    out.append(digits.data(), end);
    out += "\r\n";
  };
  std::size_t size = 16;
  for (const std::string_view argument : arguments) size += argument.size() + 16;
  out.reserve(out.size() + size);
  append_count('*', arguments.size());
  for (const std::string_view argument : arguments) {
    append_count('$', argument.size());
    out.append(argument);
    out += "\r\n";
  }
}

std::string format_command(std::span<const std::string_view> arguments) {
  std::string command;
  append_command(command, arguments);
  return command;
}

void ReplyReader::Free::operator()(redisReader* reader) const {
  redisReaderFree(reader);
}

ReplyReader::ReplyReader() {
  reset();
}

ReplyReader::~ReplyReader() = default;

bool ReplyReader::feed(std::string_view bytes) {
  return reader_ && redisReaderFeed(reader_.get(), bytes.data(), bytes.size()) == REDIS_OK;
}

ReplyReader::Next ReplyReader::next(Reply& reply) {
  if (!reader_) {
    reply = Reply::failure("out of memory");
    return Next::broken;
  }
  void* read = nullptr;
  if (redisReaderGetReply(reader_.get(), &read) != REDIS_OK) {
    reply = Reply::failure("protocol error: " + std::string(reader_->errstr));
    return Next::broken;
  }
  if (read == nullptr) {
    // What is buffered is all one unfinished reply, as every finished one was taken.
    if (reader_->len - reader_->pos > kLongestReply) {
      reply = Reply::failure("a reply longer than " + std::to_string(kLongestReply) + " bytes");
      return Next::broken;
    }
    return Next::more_bytes_needed;
  }
  reply = std::move(being_read_.reply);
  being_read_ = ReplyInProgress{};
  return Next::reply;
}

void ReplyReader::reset() {
  reader_.reset();
  being_read_ = ReplyInProgress{};
  reader_.reset(redisReaderCreateWithFunctions(&kIntoReply));
  if (reader_) reader_->privdata = &being_read_;
}

}  // namespace greeter::redis
