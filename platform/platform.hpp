#pragma once
// The few things the service needs from the operating system, kept here so the
// rest of the code builds unchanged on another platform.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

namespace greeter::platform {

// Fills the buffer from the system's cryptographic random source; false if it failed.
bool fill_random(std::span<unsigned char> buffer);

// SHA-256 of the bytes.
std::array<unsigned char, 32> sha256(std::string_view bytes);

// The calendar time of `when` in UTC and in the local time zone (thread-safe forms).
std::tm utc_time(std::time_t when);
std::tm local_time(std::time_t when);

// Raises the soft open-file limit to the hard one, so each connection can have its socket.
void raise_open_file_limit();

// The soft open-file limit (after raise_open_file_limit, the hard one); 0 when the system
// sets none a process could run into.
std::size_t open_file_limit();

// Hands memory the allocator keeps free back to the system, where it can (glibc); slow on a
// large heap, so for quiet moments only.
void release_free_memory();

// Has the allocator give large blocks, kLargeBlockBytes and over, back to the system once freed,
// so that memory that many slow requests held at once is returned when they end.
inline constexpr std::size_t kLargeBlockBytes = 32 * 1024;
void return_large_blocks_to_system();

// The processors this process may run on: fewer than the machine has where it is confined to
// some (a CPU set or affinity mask); at least 1.
unsigned usable_processors();

// How long the calling thread has run on a processor, where the system tells it finely enough
// to measure stretches of a few milliseconds; nothing elsewhere.
std::optional<std::chrono::nanoseconds> thread_running_time();

// Lets a listening socket be bound again at once after a restart, while keeping any other
// socket from binding its address; false if the system refused.
bool reserve_listen_address(std::intptr_t native_socket);

// Closes a socket that nothing else owns any more.
void close_socket(std::intptr_t native_socket);

// Turns on TCP keep-alive probes: first after `idle_seconds`, then every `interval_seconds`.
bool enable_keepalive(int native_socket, int idle_seconds, int interval_seconds);

// Writes the bytes to standard error with as few writes as the system allows.
void write_to_standard_error(std::string_view bytes);

}  // namespace greeter::platform
