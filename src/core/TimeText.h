#pragma once

#include <chrono>
#include <string>

namespace tavrel {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC. Times before 1970 round down to the whole
// second below, so the milliseconds are always 000..999.
std::string timeText(std::chrono::system_clock::time_point when);

}  // namespace tavrel
