#include "devices/android/AndroidProbe.h"
#include "devices/ios/IosProbe.h"
#include "service/CommandLine.h"
#include "service/Service.h"
#include "usb/Registry.h"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // The device probes' child modes come first: nothing else of the service runs there.
    if (argc == 2 && std::string(argv[1]) == tavrel::devices::AndroidProbe::kChildMode)
        return tavrel::devices::AndroidProbe::runSweep();
    if (argc == 2 && std::string(argv[1]) == tavrel::devices::IosProbe::kChildMode)
        return tavrel::devices::IosProbe::runChild();

    const std::vector<std::string> args(argv + 1, argv + argc);
    auto commandLine = tavrel::parseCommandLine(args, std::cout, std::cerr);
    if (!commandLine.options) return commandLine.exitStatus;
    commandLine.options->usbRoots = tavrel::usb::rootsFromEnvironment();

    // Every socket and pipe write relies on getting an error instead of a signal.
    std::signal(SIGPIPE, SIG_IGN);
    tavrel::Service service(std::move(*commandLine.options));
    return service.run();
}
