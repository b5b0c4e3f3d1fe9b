#include "devices/android/MtpChild.h"

#include "core/Log.h"

namespace tavrel::devices {

SweepRun runMtpSweepChild(const std::string& program, const std::string& request, std::chrono::milliseconds limit) {
    SweepRun run = child::run(program, "--mtp-sweep", request, limit);
    if (run.timedOut) log::warn("MTP sweep took too long; stopping it");
    return run;
}

}  // namespace tavrel::devices
