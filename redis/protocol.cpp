#include "redis/protocol.hpp"

#include <hiredis/hiredis.h>

#include <vector>

namespace greeter::redis {
namespace {

// Above the longest value the service stores (a user name, bounded by the CAS answer's
// 10 MiB limit): a server that sends more for one reply is not answering our commands.
constexpr std::size_t kLongestReply = 16 * 1024 * 1024;

}  // namespace

std::string format_command(std::span<const std::string_view> arguments) {
  std::vector<const char*> starts;
  std::vector<std::size_t> lengths;
  for (const std::string_view argument : arguments) {
    starts.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(&formatted, static_cast<int>(arguments.size()),
                                            starts.data(), lengths.data());
  if (length < 0 || formatted == nullptr) return {};
  std::string command(formatted, static_cast<std::size_t>(length));
  redisFreeCommand(formatted);
  return command;
}

void ReplyReader::Free::operator()(redisReader* reader) const {
  redisReaderFree(reader);
}

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {}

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
  reply = Reply::from_hiredis(static_cast<const redisReply*>(read), "");
  freeReplyObject(read);
  return Next::reply;
}

void ReplyReader::reset() {
  reader_.reset(redisReaderCreate());
}

}  // namespace greeter::redis
