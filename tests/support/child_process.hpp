#pragma once
// A program run as a child process for tests: its standard output and error come back
// through pipes, its standard input stays open while it runs, and it can be given an
// open-file limit of its own. The child never outlives the object.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace greeter::testing {

class ChildProcess {
 public:
  // Starts the program; `open_file_limit` sets the soft and the hard limit before it runs.
  ChildProcess(std::string program, std::vector<std::string> arguments,
               std::optional<unsigned> open_file_limit = std::nullopt);
  // Kills a child still running and waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Whether it has ended; it is left unreaped, for the destructor.
  bool has_exited() const;
  // Waits for it to end and reaps it: its exit status, 128 plus the signal's number when a
  // signal ended it, or nullopt when it still ran after `limit`.
  std::optional<int> exit_status(std::chrono::milliseconds limit);

  // The next line of standard output or error, without its line feed; nullopt when none
  // came in time or the stream ended.
  std::optional<std::string> output_line(std::chrono::milliseconds limit);
  std::optional<std::string> error_line(std::chrono::milliseconds limit);

  // Resident memory from /proc/<pid>/status, in KiB; 0 when it cannot be read.
  std::size_t resident_kib() const;

 private:
  struct Pipe {
    int descriptor = -1;
    std::string pending;  // read but not yet handed out
  };
  std::optional<std::string> next_line(Pipe& pipe, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int input_ = -1;
  Pipe output_;
  Pipe error_;
};

}  // namespace greeter::testing
