#pragma once

#include <chrono>
#include <string>

namespace tavrel {

// "2026-03-01T08:15:02.045Z": UTC, three digits of milliseconds, always "Z".
// Times before 1970 round down, so the milliseconds never go negative.
std::string isoTime(std::chrono::system_clock::time_point when);

}  // namespace tavrel
