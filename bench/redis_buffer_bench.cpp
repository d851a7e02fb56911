// What the Redis client's buffers keep once a burst is answered: one context's connection
// gets COUNT commands of SIZE bytes each in one turn of the event loop (short ones share the
// unsent buffer and a batch, long ones go one by one), then the heap in use is compared with
// what it was before. Talks to the Redis on 127.0.0.1 at PORT.
//
//   redis_buffer_bench PORT SIZE COUNT
#include "redis/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <malloc.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
using greeter::redis::Client;
using greeter::redis::Reply;

// Heap in use, mapped blocks (the large ones) included.
long heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

bool to_number(std::string_view text, unsigned long& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size() && number > 0;
}

asio::awaitable<void> set(Client& client, std::string value, unsigned long& left, int& failed) {
  const std::string_view arguments[] = {"SET", "redis-buffer-bench", value};
  const Reply reply = co_await client.command(arguments);
  if (!reply.is_status("OK")) ++failed;
  --left;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  unsigned long size = 0;
  unsigned long count = 0;
  if (argc != 4 || !to_number(argv[1], port) || port > 65535 || !to_number(argv[2], size) ||
      !to_number(argv[3], count)) {
    std::fprintf(stderr, "usage: %s PORT SIZE COUNT\n", argv[0]);
    return 2;
  }
  greeter::redis::ClientSettings settings;
  settings.server.host = "127.0.0.1";
  settings.server.port = static_cast<unsigned short>(port);
  settings.time_limit = std::chrono::seconds(30);
  Client client(settings);
  asio::io_context context;
  int failed = 0;
  // One command first, so the connection and its reader are made before the count starts.
  unsigned long left = 1;
  asio::co_spawn(context, set(client, "x", left, failed), asio::detached);
  while (left != 0) context.run_one();
  malloc_trim(0);
  const long before = heap_in_use();
  left = count;
  for (unsigned long i = 0; i < count; ++i) {
    asio::co_spawn(context, set(client, std::string(size, 'v'), left, failed), asio::detached);
  }
  while (left != 0) context.run_one();
  context.poll();
  const long after = heap_in_use();
  std::printf("commands %lu\nbytes_each %lu\nfailed %d\nheap_kept_bytes %ld\n", count, size, failed,
              after - before);
  return failed == 0 ? 0 : 1;
}
