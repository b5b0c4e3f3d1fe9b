#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "devices/android/AndroidProbe.h"

// Like the service's own entry point: the probe's children are this program run
// with "--mtp-sweep", and pipes to a child that has gone give an error, not a signal.
int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == tavrel::devices::AndroidProbe::kChildMode)
        return tavrel::devices::AndroidProbe::runSweep();
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
