#pragma once

#include "service/ServiceOptions.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavrel {

// $XDG_RUNTIME_DIR/tavrel.sock, or /tmp/tavrel-<uid>.sock when it is unset, empty or relative.
std::string defaultSocketPath();

void printUsage(std::ostream& out);

// "Quorvex Tavrel 0.11.0 (linux/x86_64)"
std::string versionLine();

// The outcome of reading the command line: options to run with, or an exit
// status when the program ends here (help, version, or a refusal).
struct CommandLine {
    std::optional<ServiceOptions> options;
    int exitStatus = 0;
};

// Reads the arguments (without the program name). Help and version go to out,
// refusals to err. --verbose takes effect the moment it is read.
CommandLine parseCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tavrel
