#pragma once

#include <string>
#include <vector>

namespace tavrel::firmware {

// What the updater is asked to do for one dock.
struct Request {
    std::string toolPath;      // full path of the updater executable
    std::string firmwarePath;  // the file to install; not passed when leaving the bootloader
    std::string port;          // the dock's serial control port
    bool exitBootloader = false;
    bool bootloader = false;  // "--bootloader"
    bool force = false;       // "--force"
};

// The updater's argument list for a request, its own path first. Handed to
// execv as it is: nothing of it ever passes through a shell.
std::vector<std::string> arguments(const Request& request);

}  // namespace tavrel::firmware
