#include "core/Log.h"

#include "core/IsoTime.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace tavrel::log {
namespace {

std::atomic<bool> verboseFlag{false};
std::mutex lineLock;

// The buffer std::cerr writes through to the process's standard error. Only a
// test replaces it (to read the lines back); then the line goes to its stand-in.
std::streambuf* const standardErrorBuffer = std::cerr.rdbuf();

// One write(2) for the whole line, so that a child writing to the same
// standard error cannot cut into it; continues after a partial write or a
// signal. Failures are nobody's business.
void writeWhole(const std::string& line) {
    const char* at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, at, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void setVerbose(bool on) { verboseFlag.store(on); }

bool verbose() { return verboseFlag.load(); }

void write(std::string_view level, std::string_view message) {
    // The time text is made before the lock, so lines of two threads may show
    // their times slightly out of order; each line is still whole.
    std::string line = isoTime(std::chrono::system_clock::now());
    line.reserve(line.size() + level.size() + message.size() + 3);
    line += ' ';
    line += level;
    line += ' ';
    line += message;
    line += '\n';
    std::lock_guard<std::mutex> lock(lineLock);
    std::streambuf* buffer = std::cerr.rdbuf();
    if (buffer == standardErrorBuffer) {
        writeWhole(line);
    } else if (buffer) {
        buffer->sputn(line.data(), static_cast<std::streamsize>(line.size()));
    }
}

void debug(std::string_view message) {
    if (!verbose()) return;
    write("DEBUG", message);
}

void info(std::string_view message) { write("INFO ", message); }
void warn(std::string_view message) { write("WARN ", message); }
void error(std::string_view message) { write("ERROR", message); }

}  // namespace tavrel::log
