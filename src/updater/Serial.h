#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace plovet {

// Complete received lines, oldest first. One producer (the reader thread), one
// consumer; a plain lock keeps node lifetimes simple.
class LineQueue {
public:
    void push(std::string line);
    bool pop(std::string& line);
    // Waits until a line is queued or the time is up; true when one is waiting.
    bool wait_for_line(int64_t ms);
    size_t size() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
};

// Cuts received bytes into lines: trailing bytes below 0x20 or above 0x7F are
// trimmed but the first byte is always kept; a line longer than the buffer is
// dropped whole and reading resyncs at the next line feed.
class LineAssembler {
public:
    static constexpr size_t kBufferSize = 256;
    template <typename Sink>
    void feed(const char* data, size_t n, Sink&& sink) {
        for (size_t i = 0; i < n; ++i) {
            const char c = data[i];
            if (c == '\n') {
                if (!overflow_) sink(finish());
                line_.clear();
                overflow_ = false;
                continue;
            }
            if (overflow_) continue;
            // Room must remain for the line feed that ends the line.
            if (line_.size() + 1 >= kBufferSize) {
                overflow_ = true;
                line_.clear();
                continue;
            }
            line_.push_back(c);
        }
    }
    void reset() {
        line_.clear();
        overflow_ = false;
    }

private:
    std::string finish();
    std::string line_;
    bool overflow_ = false;
};

struct serial_state_t {
    std::mutex lock;  // guards fd swaps, writes and the available flag
    std::condition_variable wake;
    int fd = -1;
    bool available = true;
    std::atomic<bool> stop{false};
    int stop_event = -1;  // eventfd that interrupts the reader's poll
    int watch = -1;       // inotify on the port's folder, armed before the first open
    std::thread reader;
};

struct serial_t {
    serial_t() = default;
    ~serial_t();
    serial_t(const serial_t&) = delete;
    serial_t& operator=(const serial_t&) = delete;

    bool open = false;
    std::string path;
    LineAssembler assembler;  // reader thread only
    LineQueue received;
    std::unique_ptr<serial_state_t> state;
};

bool serial_init(serial_t& port, const std::string& path);
// serial_connect's reason when another program holds the port.
constexpr int kPortInUse = -1;
// Opens the path raw at 115200 baud, holding an exclusive lock on it while it is open
// and asking for low-latency mode; returns the descriptor or -1 (closed again on
// failure), with the errno of the failing call, or kPortInUse, in `reason`.
int serial_connect(const std::string& path, int* reason = nullptr);
// The ioctl the low-latency request goes through; tests put a stand-in here.
using serial_ioctl_t = int (*)(int fd, unsigned long request, void* arg);
extern serial_ioctl_t serial_ioctl;
// Asks the serial driver to hand over received bytes at once instead of holding them for
// its latency timer (16 ms on common USB adapters). Returns the driver's refusal (a
// pseudo-terminal, an adapter without the mode), after which the port works as before.
std::error_code serial_set_low_latency(int fd);
bool serial_tx(serial_t& port, const std::string& text);
// Takes the oldest received line, without a leading ">>"; never blocks.
bool serial_rx_pop(serial_t& port, std::string& line);
// Waits up to ms for a received line to be queued.
bool serial_rx_wait(serial_t& port, int64_t ms);
bool serial_available(serial_t& port);
// Waits up to ms for the port to be available; true when it is.
bool serial_wait_available(serial_t& port, int64_t ms);
void serial_stop(serial_t& port);
void serial_free(serial_t& port);
// Candidate dock ports: ttyUSB* in PLOVET_SERIAL_DIR (default /dev), in numeric order.
std::vector<std::string> serial_find_ports();

// Bounds on waits the port would otherwise make for ever.
constexpr int kOpenAttempts = 20;
constexpr int64_t kOpenRetryMs = 3000;
constexpr int64_t kPortReturnMs = 60000;
constexpr int64_t kWriteDrainMs = 1000;

}  // namespace plovet
