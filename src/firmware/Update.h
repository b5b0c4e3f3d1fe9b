#pragma once

#include <sys/types.h>

namespace tavrel::firmware {

// Runs the firmware updater for one dock. Firmware installs are not part of this
// build yet: no updater child is ever started, so pid() is never above 0.
class Update {
public:
    pid_t pid() const { return -1; }
};

}  // namespace tavrel::firmware
