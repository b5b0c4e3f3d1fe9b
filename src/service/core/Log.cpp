#include "service/core/Log.h"

#include "service/core/TimeText.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>

namespace tavrel::log {
namespace {

std::atomic<bool> verboseFlag{false};
std::mutex lineLock;

}  // namespace

void setVerbose(bool on) { verboseFlag.store(on); }

bool verbose() { return verboseFlag.load(); }

void write(std::string_view level, std::string_view message) {
    // The time text is made before the lock, so lines of two threads may show
    // their times slightly out of order; each line is still whole.
    const std::string time = timeText(std::chrono::system_clock::now());
    std::lock_guard<std::mutex> lock(lineLock);
    std::cerr << time << ' ' << level << ' ' << message << '\n';
    std::cerr.flush();
    // A failed write to standard error is nobody's business: clear the state so
    // the next line is attempted again.
    std::cerr.clear();
}

void debug(std::string_view message) {
    if (!verbose()) return;
    write("DEBUG", message);
}

void info(std::string_view message) { write("INFO ", message); }
void warn(std::string_view message) { write("WARN ", message); }
void error(std::string_view message) { write("ERROR", message); }

}  // namespace tavrel::log
