#include "firmware/Request.h"

namespace tavrel::firmware {

std::vector<std::string> arguments(const Request& request) {
    if (request.exitBootloader) {
        return {request.toolPath, "--port", request.port, "--exit-bootloader"};
    }
    std::vector<std::string> args{request.toolPath, "--fw", request.firmwarePath, "--port", request.port};
    if (request.bootloader) args.emplace_back("--bootloader");
    // The percentage form of the progress is the one we read.
    args.emplace_back("--no-status");
    if (request.force) args.emplace_back("--force");
    return args;
}

}  // namespace tavrel::firmware
