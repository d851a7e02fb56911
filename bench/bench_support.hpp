#pragma once
// What the benchmark programs share: reading their one number argument and their own size.
#include <optional>
#include <string_view>

namespace greeter::bench {

// The first argument as a whole number from 1 to `most`, or `fallback` when there is none;
// nullopt if it is anything else or more than `most_arguments` arguments are given.
std::optional<long> number_argument(int argc, char** argv, long fallback, long most,
                                    int most_arguments = 1);

// Resident bytes of this process from /proc/self/statm; nullopt if it cannot be read.
std::optional<long> resident_bytes();

}  // namespace greeter::bench
