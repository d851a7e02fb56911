/*
 * A forked child's standard streams are joined to three pipes, and the parent reads its ends line
 * by line against a deadline. The process id and the descriptors start at -1 and return to it once
 * released, so a failed start or a reaped child needs no flag of its own. The child is reaped
 * either by exit_status or by the destructor, never by both.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

namespace greeter::testing {
namespace {

using Clock = std::chrono::steady_clock;

void close_descriptor(int& descriptor) {
  if (descriptor >= 0) close(descriptor);
  descriptor = -1;
}

}  // namespace

ChildProcess::ChildProcess(std::string program, std::vector<std::string> arguments,
                           std::optional<unsigned> open_file_limit) {
  // Made close-on-exec, so no other child started meanwhile holds an end open.
  std::array<int, 2> input{-1, -1};
  std::array<int, 2> output{-1, -1};
  std::array<int, 2> error{-1, -1};
  if (pipe2(input.data(), O_CLOEXEC) != 0 || pipe2(output.data(), O_CLOEXEC) != 0 ||
      pipe2(error.data(), O_CLOEXEC) != 0) {
    // Ends that were never made are still -1 and are skipped; pid_ stays -1 too, so started() is
    // false.
    for (auto* ends : {&input, &output, &error}) {
      close_descriptor((*ends)[0]);
      close_descriptor((*ends)[1]);
    }
    return;
  }
  // Everything the child needs is made before fork: after it, only system calls are safe.
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const rlimit limit{open_file_limit.value_or(0), open_file_limit.value_or(0)};

  pid_ = fork();
  if (pid_ == 0) {
    // The copies dup2 makes lose close-on-exec, so the program keeps streams 0 to 2 while the
    // pipes' own descriptors close at execv.
    dup2(input[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    dup2(error[1], STDERR_FILENO);
    if (open_file_limit && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // If the parent kept the child's ends open, its reads would never see the end of the output.
  close(input[0]);
  close(output[1]);
  close(error[1]);
  input_ = input[1];
  output_.descriptor = output[0];
  error_.descriptor = error[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    // A child that ended unreaped still holds its id, so the signal cannot reach another process.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close_descriptor(input_);
  close_descriptor(output_.descriptor);
  close_descriptor(error_.descriptor);
}

std::optional<std::string> ChildProcess::output_line(std::chrono::milliseconds limit) {
  return next_line(output_, limit);
}

std::optional<std::string> ChildProcess::error_line(std::chrono::milliseconds limit) {
  return next_line(error_, limit);
}

std::optional<std::string> ChildProcess::next_line(Pipe& pipe, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Buffered lines go out before the deadline is looked at: if one read brings two full lines,
    // the second call returns without reading. An unfinished line stays in pending until its line
    // feed comes.
    if (const auto end = pipe.pending.find('\n'); end != std::string::npos) {
      std::string line = pipe.pending.substr(0, end);
      pipe.pending.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (pipe.descriptor < 0 || left.count() <= 0) return std::nullopt;
    pollfd readable{pipe.descriptor, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    std::array<char, 4096> chunk{};
    const ssize_t got = read(pipe.descriptor, chunk.data(), chunk.size());
    if (got <= 0) return std::nullopt;
    pipe.pending.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

bool ChildProcess::has_exited() const {
  // waitid also succeeds while the child runs; si_pid then stays 0, as set here.
  siginfo_t exited{};
  return waitid(P_PID, static_cast<id_t>(pid_), &exited, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         exited.si_pid == pid_;
}

std::optional<int> ChildProcess::exit_status(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    // Asked before the deadline is checked, so a limit of 0 still notices an ended child. Death by
    // SIGKILL, signal 9, gives 137.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return std::nullopt;
    usleep(5'000);
  }
  return std::nullopt;
}

std::size_t ChildProcess::resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    std::istringstream fields(line.substr(6));
    std::size_t kib = 0;
    fields >> kib;
    return kib;
  }
  return 0;
}

}  // namespace greeter::testing
