/*
 * Ends the sweep mode at once: prints that it is unavailable and returns status 2.
 */
#include "devices/AndroidProbe.h"

#include <iostream>

namespace tavrel::devices {

int AndroidProbe::runSweep() {
    std::cerr << "tavrel: --mtp-sweep is not available in this build\n";
    return 2;
}

}  // namespace tavrel::devices
