#include "platform/platform.hpp"
#include "platform/thread_own.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#if defined(_WIN32)
// winsock2.h before windows.h, and windows.h before the rest.
#include <winsock2.h>
// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <mstcpip.h>
// clang-format on

#include <utility>
#include <vector>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
// The digest below uses OpenSSL's SHA-256 routines themselves: unlike its one-call and EVP
// forms, they allocate nothing, and every request that brings a cookie is digested.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#endif

namespace greeter::platform {

bool fill_random(std::span<unsigned char> buffer) {
#if defined(_WIN32)
  return BCryptGenRandom(nullptr, buffer.data(), static_cast<ULONG>(buffer.size()),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
#endif
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
#if defined(_WIN32)
  // The algorithm's provider is opened once; hashes made from it may run on any thread.
  static const BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    return BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 ? opened
                                                                                          : nullptr;
  }();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (algorithm == nullptr || BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0) {
    std::abort();  // the system's own SHA-256 missing: nothing could be kept safely
  }
  const bool hashed =
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                     static_cast<ULONG>(bytes.size()), 0) == 0 &&
      BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) == 0;
  BCryptDestroyHash(hash);
  if (!hashed) std::abort();
#else
  static_assert(SHA256_DIGEST_LENGTH == 32);
  SHA256_CTX context;
  if (SHA256_Init(&context) != 1 || SHA256_Update(&context, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(digest.data(), &context) != 1) {
    std::abort();  // cannot fail on a context of our own; nothing could be kept safely if it did
  }
#endif
  return digest;
}

std::tm utc_time(std::time_t when) {
  std::tm calendar{};
#if defined(_WIN32)
  gmtime_s(&calendar, &when);
#else
  gmtime_r(&when, &calendar);
#endif
  return calendar;
}

std::tm local_time(std::time_t when) {
  std::tm calendar{};
#if defined(_WIN32)
  localtime_s(&calendar, &when);
#else
  localtime_r(&when, &calendar);
#endif
  return calendar;
}

void raise_open_file_limit() {
#if !defined(_WIN32)
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

std::size_t open_file_limit() {
#if defined(_WIN32)
  return 0;  // sockets are handles there, bounded only by memory
#else
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void return_large_blocks_to_system() {
#if defined(__GLIBC__)
  // glibc raises its threshold for serving blocks from their own mappings each time such a
  // block is freed, up to 32 MiB: after one burst of large bodies, later ones come from the
  // heap, whose freed pages it keeps. A fixed threshold keeps large blocks in mappings of
  // their own, unmapped when freed, and the heap's free top is trimmed beyond 1 MiB. A request's
  // buffers start at 16 KiB and grow by doubling: from 32 KiB on they are such blocks, so that
  // slow requests, however many, leave no freed pieces behind in the heap.
  constexpr int kHeapTrimThreshold = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
  mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
#endif
}

unsigned usable_processors() {
#if !defined(_WIN32)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<std::chrono::nanoseconds> thread_running_time() {
#if defined(_WIN32)
  return std::nullopt;  // its thread times advance by whole scheduler ticks, about 16 ms
#else
  timespec running{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &running) != 0) return std::nullopt;
  return std::chrono::seconds(running.tv_sec) + std::chrono::nanoseconds(running.tv_nsec);
#endif
}

bool reserve_listen_address(std::intptr_t native_socket) {
  const int on = 1;
#if defined(_WIN32)
  // Windows keeps a fresh listener free of old connections' states by itself; its
  // SO_REUSEADDR would let another process bind the same port, so it is exclusive instead.
  return setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                    reinterpret_cast<const char*>(&on), sizeof on) == 0;
#else
  return setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
#endif
}

void close_socket(std::intptr_t native_socket) {
#if defined(_WIN32)
  closesocket(static_cast<SOCKET>(native_socket));
#else
  ::close(static_cast<int>(native_socket));
#endif
}

bool enable_keepalive(int native_socket, int idle_seconds, int interval_seconds) {
#if defined(_WIN32)
  tcp_keepalive settings{1, static_cast<ULONG>(idle_seconds) * 1000,
                         static_cast<ULONG>(interval_seconds) * 1000};
  DWORD returned = 0;
  return WSAIoctl(static_cast<SOCKET>(native_socket), SIO_KEEPALIVE_VALS, &settings,
                  sizeof settings, nullptr, 0, &returned, nullptr, nullptr) == 0;
#else
  const int on = 1;
  return setsockopt(native_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         setsockopt(native_socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds) ==
             0 &&
         setsockopt(native_socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds,
                    sizeof interval_seconds) == 0;
#endif
}

void write_to_standard_error(std::string_view bytes) {
#if defined(_WIN32)
  // Text mode would turn each line's end into CR LF: the lines are the same bytes everywhere.
  static const int binary = _setmode(2, _O_BINARY);
  (void)binary;
#endif
  while (!bytes.empty()) {
#if defined(_WIN32)
    const int written = _write(2, bytes.data(), static_cast<unsigned>(bytes.size()));
#else
    const ssize_t written = ::write(2, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
#endif
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

#if defined(_WIN32)
namespace {

// What the calling thread has left to destroy, in the order it was kept.
using ThreadExits = std::vector<std::pair<void*, void (*)(void*)>>;

// The system calls this as each thread that set the slot ends, the last kept first destroyed.
void WINAPI run_thread_exits(void* data) {
  auto* exits = static_cast<ThreadExits*>(data);
  if (exits == nullptr) return;
  for (auto kept = exits->rbegin(); kept != exits->rend(); ++kept) kept->second(kept->first);
  delete exits;
}

}  // namespace

void destroy_at_thread_exit(void* object, void (*destroy)(void*)) {
  // One slot for the process, whatever the number of objects.
  static const DWORD slot = FlsAlloc(run_thread_exits);
  // Without a slot the object is kept until the process ends.
  if (slot == FLS_OUT_OF_INDEXES) return;
  auto* exits = static_cast<ThreadExits*>(FlsGetValue(slot));
  if (exits == nullptr) {
    exits = new ThreadExits;
    FlsSetValue(slot, exits);
  }
  exits->emplace_back(object, destroy);
}
#endif

}  // namespace greeter::platform
