/*
 * Wraps child::run with the sweep's mode argument and logs a warning when the child had to be
 * stopped at its limit; the run comes back unchanged.
 */
#include "devices/android/MtpChild.h"

#include "devices/android/AndroidProbe.h"

#include "core/Log.h"

namespace tavrel::devices {

SweepRun runMtpSweepChild(const std::string& program, const std::string& request, std::chrono::milliseconds limit) {
    SweepRun run = child::run(program, AndroidProbe::kChildMode, request, limit);
    if (run.timedOut) log::warn("MTP sweep took too long; stopping it");
    return run;
}

}  // namespace tavrel::devices
