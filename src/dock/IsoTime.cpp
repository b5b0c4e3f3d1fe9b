#include "dock/IsoTime.h"

#include "core/TimeText.h"

namespace tavrel {

// The log's time text has the same shape and already rounds times before 1970 down.
std::string isoTime(std::chrono::system_clock::time_point when) { return timeText(when); }

}  // namespace tavrel
