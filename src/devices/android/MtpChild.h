#pragma once

#include <chrono>
#include <string>

#include "devices/child/Runner.h"

// The service's side of one MTP sweep child: start it, hand it the request, read
// its reply within a time limit. Runs on the prober's thread and blocks it.
namespace tavrel::devices {

using SweepRun = child::Run;

inline constexpr const char* kSweepParentVariable = child::kParentVariable;

// Runs `program --mtp-sweep` with the request on its standard input, as
// child::run does; logs when the child had to be stopped at the limit.
SweepRun runMtpSweepChild(const std::string& program, const std::string& request, std::chrono::milliseconds limit);

}  // namespace tavrel::devices
