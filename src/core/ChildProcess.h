#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Starting a child program from the service, whose other threads run on meanwhile,
// and feeding it: the one way the updater and the device probes' children start.
namespace tavrel {

// What a child's standard descriptor is: one of ours (a pipe end, say) put in its
// place, or one of these.
inline constexpr int kKeepDescriptor = -1;  // the service's own, inherited
inline constexpr int kNullDevice = -2;      // /dev/null

// The exit status of a child whose program could not be executed.
inline constexpr int kExecFailed = 127;

struct ChildSetup {
    std::string program;            // executed as it is: no shell, no PATH search
    std::vector<std::string> args;  // the child's argument list, its argv[0] first
    // The child's environment; ours, unchanged, when absent.
    std::optional<std::vector<std::string>> environment;
    int input = kNullDevice;
    int output = kKeepDescriptor;
    int errors = kKeepDescriptor;
};

// Starts the child. It keeps its three standard descriptors and no other of ours,
// handles no signal the way we do, and starts with an empty signal mask; an exec
// that fails ends it with status kExecFailed. Returns its process id, or -1 with error set
// to "fork: " and the system's text.
pid_t spawn(const ChildSetup& setup, std::string& error);

// Writes all of data, repeating partial writes; stops at the first write that
// returns 0 or less. False when not all of it was written.
bool writeAll(int fd, std::string_view data);

}  // namespace tavrel
