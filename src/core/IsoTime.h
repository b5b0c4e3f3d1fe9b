#pragma once

#include <chrono>
#include <string>

namespace tavrel {

// "2026-03-01T08:15:02.045Z": UTC, three digits of milliseconds, always "Z". Log
// lines, event times and the history's answers all carry this text. Times before
// 1970 round down to the whole second below, so the milliseconds are always 000..999.
std::string isoTime(std::chrono::system_clock::time_point when);

}  // namespace tavrel
