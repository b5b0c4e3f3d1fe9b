#include <sys/prctl.h>

#include <cstdio>

#include "Actions.h"
#include "Options.h"

int main(int argc, char** argv) {
    using namespace plovet;
    // Short pauses between records should end when asked, not a timer slack later.
    prctl(PR_SET_TIMERSLACK, 1000UL);
    if (!options_load(argc, argv)) return kExitFailure;
    std::printf("plovet v%s\n", kVersionText);
    switch (options.action) {
    case kActionAuto: return action_update_auto();
    case kActionManual: return action_update_manual();
    case kActionExitBootloader: return action_exit_bootloader();
    default: return kExitFailure;
    }
}
