/*
 * Simulates a dock's serial console on a pseudo-terminal. A background thread reads what the
 * program under test writes, splits it into lines, logs each line as a command and answers bd,
 * host, settings_*, stream and q. While streaming it also prints periodic record sets. Test-thread
 * setters change shared state under mutex_. Anything that touches the terminal or thread-only
 * state (the line buffer, queued answers, the next record time) is posted as a task, and an
 * eventfd wakes the thread's poll. Per-word faults override answers, and observers block on
 * changed_, which is notified after each logged command and each record set.
 */
#include "support/docksim/DockSim.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tavtest {

namespace {

// Splits on any run of whitespace, so a line of only spaces gives an empty vector.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// An empty value adds nothing at all, so an unset reading leaves its key out of the record.
void field(std::string& record, const char* key, const std::string& value) {
    if (value.empty()) return;
    record += ' ';
    record += key;
    record += '=';
    record += value;
}

}  // namespace

// A fresh dock maps each port to itself and has charge syncing off everywhere. For 3 ports that is
// remap_ports "0 1 2" and sync_chrg "0 0 0".
DockSim::DockSim(std::string linkPath, int ports) : linkPath_(std::move(linkPath)), pty_(linkPath_) {
    uptimeBase_ = std::chrono::steady_clock::now();
    identity_.ports = std::to_string(ports);
    std::string zeros, identityMap;
    for (int i = 1; i <= ports; ++i) {
        ports_[i] = Port{};
        zeros += (i > 1 ? " 0" : "0");
        identityMap += (i > 1 ? " " : "") + std::to_string(i - 1);
    }
    settings_ = {
        {"local_name", "local"}, {"product_name", "Desk dock"}, {"sync_chrg", zeros}, {"remap_ports", identityMap}};
    // Laid out like the fixture USB tree's dock: the top hub (1) carries the inner hubs
    // on its first ports and the console adapter on port 4; the dock ports sit four to
    // an inner hub (hub 2 ports 1-4 are dock ports 1-4, hub 3 the next four, ...).
    const int inner = std::max(2, (ports + 3) / 4);
    // The control adapter stays on hub 1 port 4 while the inner hubs fit on ports 1-3. With more
    // it takes the first port after them, so 5 inner hubs put it on port 6.
    const int controlPort = inner <= 3 ? 4 : inner + 1;
    // Nodes counts the top hub plus the inner hubs.
    boardReply_ = {"Ports: " + std::to_string(ports), "Nodes: " + std::to_string(inner + 1), "Sync: 1", "Temp: 1",
                   "EXTPSU: 0"};
    for (int h = 1; h <= inner; ++h)
        boardReply_.push_back("Hub 1 Port " + std::to_string(h) + " Hub " + std::to_string(h + 1));
    boardReply_.push_back("Hub 1 Port " + std::to_string(controlPort) + " Control");
    for (int i = 1; i <= ports; ++i) {
        // Dock port i sits on hub 2 + (i-1)/4, port (i-1)%4 + 1, so dock port 6 is hub 3 port 2.
        boardReply_.push_back("Hub " + std::to_string(2 + (i - 1) / 4) + " Port " + std::to_string((i - 1) % 4 + 1) +
                              " Port " + std::to_string(i));
    }
    hostReply_ = {"Host: 1"};

    // The eventfd exists before the thread starts because run polls it from its first loop.
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::runtime_error("eventfd failed");
    thread_ = std::thread([this] { run(); });
}

// stopping_ is set under the lock so run sees it at the top of its next loop. quitting_ lets a
// write waiting on a full terminal give up without the mutex. Tasks still queued at that point are
// never run.
DockSim::~DockSim() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    quitting_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    ::close(wakeFd_);
}

// --- setters -------------------------------------------------------------------

void DockSim::setIdentity(Identity identity) { assign(identity_, std::move(identity)); }

DockSim::Identity DockSim::identity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_;
}

void DockSim::setNamed(bool named) { assign(named_, named); }

// Restarts the base of a running uptime, so the reported uptime counts from this call.
void DockSim::setReadings(Readings readings) {
    std::lock_guard<std::mutex> lock(mutex_);
    readings_ = std::move(readings);
    uptimeBase_ = std::chrono::steady_clock::now();
}

// Creates the port if it did not exist yet.
void DockSim::setPort(int port, Port state) {
    locked([&] { ports_[port] = std::move(state); });
}

void DockSim::removePort(int port) {
    locked([&] { ports_.erase(port); });
}

void DockSim::addEvent(Event event) {
    locked([&] { events_.push_back(std::move(event)); });
}

void DockSim::clearEvents() {
    locked([&] { events_.clear(); });
}

void DockSim::setExtraRecords(std::vector<std::string> lines) { assign(extraRecords_, std::move(lines)); }

void DockSim::setBoardReply(std::vector<std::string> lines) { assign(boardReply_, std::move(lines)); }

void DockSim::setSettings(std::map<std::string, std::string> settings) { assign(settings_, std::move(settings)); }

std::map<std::string, std::string> DockSim::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

void DockSim::setHostReply(std::vector<std::string> lines) { assign(hostReply_, std::move(lines)); }

void DockSim::setPrompt(Prompt prompt) { assign(prompt_, prompt); }

void DockSim::setEcho(bool on) { assign(echo_, on); }

void DockSim::setEchoed(std::function<bool(const std::string&)> which) { assign(echoed_, std::move(which)); }

void DockSim::setCharacterEcho(bool on) { assign(characterEcho_, on); }

void DockSim::setOneByteWrites(bool on) { assign(oneByte_, on); }

void DockSim::forceInterval(std::chrono::milliseconds interval) { assign(forcedIntervalMs_, interval.count()); }

// Clearing paceBacklog_ makes the next paced read start from an idle line. The wake lets the
// thread recompute its read budget at once instead of after its poll times out.
void DockSim::setReading(bool on) {
    locked([&] {
        reading_ = on;
        paceBacklog_ = false;
    });
    wake();
}

void DockSim::setReadPace(size_t bytesPerSecond) {
    locked([&] {
        readPace_ = bytesPerSecond;
        paceBacklog_ = false;
    });
    wake();
}

void DockSim::setAnswerDelay(std::chrono::milliseconds delay) { assign(answerDelay_, delay); }

void DockSim::setLatency(std::function<std::chrono::milliseconds(const std::string&)> latency) {
    assign(latency_, std::move(latency));
}

void DockSim::setAnswersInOrder(bool on) { assign(inOrder_, on); }

// Runs on the dock's thread because nextRecords_ is written here outside the mutex. Streaming
// starts as if a stream command had come in, with the first set due at once, and the caller blocks
// until the thread has run this.
void DockSim::leaveStreaming(std::chrono::milliseconds interval) {
    runOnThread([this, interval] {
        nextRecords_ = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        streaming_ = true;
        intervalMs_ = interval.count();
        recordSets_ = 0;
    });
}

// Faults queue per command word and apply in the order added. How times counts down is decided in
// takeFault.
void DockSim::silence(const std::string& word, int times) {
    locked([&] { faults_[word].push_back({FaultKind::Silent, times}); });
}

void DockSim::late(const std::string& word, std::chrono::milliseconds delay, int times) {
    locked([&] { faults_[word].push_back({FaultKind::Late, times, delay}); });
}

void DockSim::emptyReply(const std::string& word, int times) {
    locked([&] { faults_[word].push_back({FaultKind::Empty, times}); });
}

void DockSim::unprompted(const std::string& word, int times) {
    locked([&] { faults_[word].push_back({FaultKind::NoPrompt, times}); });
}

void DockSim::refuse(const std::string& word, Refusal how, int times) {
    locked([&] { faults_[word].push_back({FaultKind::Refuse, times, {}, how}); });
}

void DockSim::clearFaults() {
    locked([&] { faults_.clear(); });
}

void DockSim::setSilent(bool on) { assign(silent_, on); }

void DockSim::setRecordsMuted(bool on) { assign(recordsMuted_, on); }

void DockSim::sendRaw(std::string bytes) {
    post([this, bytes = std::move(bytes)] { output(bytes); });
}

// CR, LF and '>' are skipped so the garbage forms exactly one line with nothing prompt-like in it.
// The same seed always gives the same bytes.
void DockSim::sendGarbage(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes;
    bytes.reserve(n + 2);
    while (bytes.size() < n) {
        char c = static_cast<char>(random() & 0xff);
        if (c == '\n' || c == '\r' || c == '>') continue;
        bytes += c;
    }
    bytes += "\r\n";
    sendRaw(std::move(bytes));
}

// Without terminate, whatever the dock prints next continues this same line.
void DockSim::sendLongLine(size_t n, bool terminate) {
    std::string bytes;
    bytes.reserve(n + 2);
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>('0' + i % 10);
    if (terminate) bytes += "\r\n";
    sendRaw(std::move(bytes));
}

// Drops a half-received line and every answer not yet written. The settings lock is cleared, so
// after plug the program must unlock and start streaming again.
void DockSim::unplug() {
    runOnThread([this] {
        pty_.unplug();
        lineBuffer_.clear();
        timed_.clear();
        answersOwed_ = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        streaming_ = false;
        unlocked_ = false;
    });
}

void DockSim::plug() {
    runOnThread([this] { pty_.plug(); });
}

bool DockSim::plugged() const { return pty_.plugged(); }

// --- observers -----------------------------------------------------------------

std::vector<std::string> DockSim::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::string DockSim::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t DockSim::countOf(const std::string& command) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(commands_.begin(), commands_.end(), command));
}

// from skips matches earlier in the log. The result is the log index of the match, or nullopt if
// none came before the timeout.
std::optional<size_t> DockSim::waitForCommand(const std::string& text, std::chrono::milliseconds timeout,
                                              size_t from) const {
    std::optional<size_t> found;
    waitUntil(
        [&](const std::vector<std::string>& log) {
            found = findCommand(log, text, from);
            return found.has_value();
        },
        timeout);
    return found;
}

// Only a whole-line exact match counts.
std::optional<size_t> DockSim::findCommand(const std::vector<std::string>& log, const std::string& text, size_t from) {
    for (size_t i = from; i < log.size(); ++i) {
        if (log[i] == text) return i;
    }
    return std::nullopt;
}

// The predicate runs with mutex_ held against the live log, so it must not call members that take
// the lock.
bool DockSim::waitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(commands_); });
}

bool DockSim::waitForCount(size_t n, std::chrono::milliseconds timeout) const {
    return waitUntil([n](const std::vector<std::string>& log) { return log.size() >= n; }, timeout);
}

// The three vectors stay the same length because onLine and clearLog always change them together.
std::vector<DockSim::Logged> DockSim::timedCommands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Logged> log;
    log.reserve(commands_.size());
    for (size_t i = 0; i < commands_.size(); ++i) log.push_back({commandTimes_[i], commands_[i], commandStreaming_[i]});
    return log;
}

// recordSets_ and faults are left as they are.
void DockSim::clearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
    commandTimes_.clear();
    commandStreaming_.clear();
    received_.clear();
}

bool DockSim::streaming() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streaming_;
}

int64_t DockSim::streamIntervalMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return intervalMs_;
}

int DockSim::recordSets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recordSets_;
}

bool DockSim::waitForRecordSets(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return recordSets_ >= n; });
}

// --- the dock's thread ---------------------------------------------------------

void DockSim::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Queued tasks run in order on the dock's thread at the top of its next loop.
        tasks_.push_back(std::move(task));
    }
    wake();
}

// Waits at most 10 s and may return before the task has run. The shared promise stays alive for a
// late run.
void DockSim::runOnThread(std::function<void()> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    post([task = std::move(task), done] {
        task();
        done->set_value();
    });
    // Bounded: a write to a reader that stopped reading gives up after a second.
    finished.wait_for(10s);
}

void DockSim::wake() {
    uint64_t one = 1;
    // Adds to the eventfd counter so a poll in progress returns.
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void DockSim::run() {
    using Clock = std::chrono::steady_clock;
    char buffer[4096];
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
            // Swapping the queue out lets tasks run without the lock, so they can lock or post
            // themselves.
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();

        auto now = Clock::now();
        // Due answers are written in queue order; erase rather than swap keeps that order for the
        // rest.
        for (size_t i = 0; i < timed_.size();) {
            if (timed_[i].at <= now) {
                Timed due = std::move(timed_[i]);
                timed_.erase(timed_.begin() + static_cast<long>(i));
                output(due.bytes, due.tail);
                answersOwed_ = timed_.size();
            } else {
                ++i;
            }
        }

        bool printRecords = false;
        std::chrono::milliseconds interval{1000};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Intervals below 10 ms are raised to 10 ms.
            interval = std::chrono::milliseconds(std::max<int64_t>(intervalMs_, 10));
            printRecords = streaming_ && now >= nextRecords_;
        }
        if (printRecords) {
            std::string records = recordSet();
            // The next set is due one interval after the last scheduled time but never in the
            // past, so a late thread does not burst. Due at 1000 ms with a 200 ms interval and run
            // at 1500 ms, the next set is due at 1500 ms.
            nextRecords_ = std::max(nextRecords_ + interval, now);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A muted set still counts in recordSets_, so tests can wait for sets to pass
                // while nothing is printed.
                if (silent_ || recordsMuted_) records.clear();
            }
            // Records start on a line of their own, also right after a prompt.
            if (!records.empty()) output(atLineStart_ ? records : "\r\n" + records);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++recordSets_;
            }
            changed_.notify_all();
        }

        // The poll waits at most 100 ms, or less when an answer or a record set falls due sooner.
        auto wakeAt = Clock::now() + 100ms;
        for (const auto& t : timed_) wakeAt = std::min(wakeAt, t.at);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (streaming_) wakeAt = std::min(wakeAt, nextRecords_);
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - Clock::now());
        int timeoutMs = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 100));

        // How much the dock may read now: everything, nothing, or what its line rate allows.
        size_t budget = sizeof buffer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!reading_) budget = 0;
            if (reading_ && readPace_ > 0) {
                const auto now2 = Clock::now();
                const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now2 - paceFrom_).count();
                // Bytes the line rate would have delivered since paceFrom_: at 960 B/s, half a
                // second allows 480.
                size_t allowed = static_cast<size_t>(static_cast<double>(readPace_) * elapsed / 1e6);
                // A UART's receive buffer is small: idle time earns no more than 64 bytes.
                // While bytes keep coming they arrive at the line rate, however late this
                // thread gets to them.
                if (allowed > paceRead_ + 64 && !paceBacklog_) {
                    // Moves paceFrom_ back by the time 64 bytes take at the line rate, which is
                    // 66666 µs at 960 B/s, so accounting continues from a 64-byte credit.
                    paceFrom_ = now2 - std::chrono::microseconds(static_cast<int64_t>(64 * 1e6 / readPace_));
                    paceRead_ = 0;
                    allowed = 64;
                }
                // The budget is what is allowed beyond what was already read. When it is zero the
                // poll wakes within 2 ms to recheck.
                budget = std::min(budget, allowed - std::min(allowed, paceRead_));
                if (budget == 0) timeoutMs = std::min(timeoutMs, 2);
            }
        }

        int master = pty_.masterFd();
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {master, POLLIN, 0}};
        // With no terminal or no budget only the eventfd is polled, so unread bytes stay queued in
        // the terminal.
        int count = master >= 0 && budget > 0 ? 2 : 1;
        int ready = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
        if (count == 2 && (ready <= 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))) {
            // Nothing came while the dock could read: the line is idle.
            std::lock_guard<std::mutex> lock(mutex_);
            paceBacklog_ = false;
        }
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            // Draining the counter keeps the next poll from returning at once.
            [[maybe_unused]] auto n = ::read(wakeFd_, &value, sizeof value);
        }
        if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            // Never reads more than the budget, which is what makes pacing hold.
            ssize_t n = ::read(master, buffer, budget);
            if (n > 0) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    paceRead_ += static_cast<size_t>(n);
                    // A read that took all it was allowed has likely left more behind.
                    paceBacklog_ = static_cast<size_t>(n) == budget;
                }
                onBytes(buffer, static_cast<size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // Nobody holds the other side for the moment; don't spin.
                std::this_thread::sleep_for(5ms);
            }
        }
    }
}

// Character echo goes out before any line is handled, so a command's echo precedes its answer. CR
// and LF both end a line and empty lines are skipped, so "bd\r\n" yields one command.
void DockSim::onBytes(const char* data, size_t n) {
    bool echo = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(data, n);
        echo = characterEcho_ && !silent_;
    }
    if (echo) output(std::string(data, n));
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (c == '\r' || c == '\n') {
            if (!lineBuffer_.empty()) {
                std::string line;
                line.swap(lineBuffer_);
                onLine(line);
            }
        } else if (lineBuffer_.size() < 4096) {
            // The firmware's line buffer is small; the rest of an over-long line is lost.
            lineBuffer_ += c;
        }
    }
}

// Called with mutex_ held. Spent entries (times 0) are dropped first. A positive times counts down
// and is removed at zero, while a negative times never counts down and applies until clearFaults.
// The copy returned is taken before the decrement. After silence("bd", 2), the first two bd lines
// are silent and the third is answered.
std::optional<DockSim::Fault> DockSim::takeFault(const std::string& word) {
    auto it = faults_.find(word);
    while (it != faults_.end() && !it->second.empty() && it->second.front().times == 0) it->second.pop_front();
    if (it == faults_.end() || it->second.empty()) return std::nullopt;
    Fault& front = it->second.front();
    Fault fault = front;
    if (front.times > 0 && --front.times == 0) it->second.pop_front();
    if (it->second.empty()) faults_.erase(it);
    return fault;
}

void DockSim::onLine(const std::string& line) {
    auto w = words(line);
    const std::string word = w.empty() ? std::string() : w.front();
    std::optional<Fault> fault;
    bool silent = false;
    bool echo = true;
    std::chrono::milliseconds delay{0};
    bool inOrder = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inOrder = inOrder_;
        // Every line is logged, even one of only spaces.
        commands_.push_back(line);
        commandTimes_.push_back(std::chrono::steady_clock::now());
        commandStreaming_.push_back(streaming_);
        fault = takeFault(word);
        silent = silent_;
        // Line echo is skipped when character echo already returned the bytes, and echoed_ can
        // restrict it to some lines.
        echo = echo_ && !characterEcho_ && (!echoed_ || echoed_(line));
        delay = answerDelay_;
        // The latency callback can only lengthen the delay, never shorten it.
        if (latency_) delay = std::max(delay, latency_(line));
    }
    changed_.notify_all();
    // A blank line gets no answer, not even a prompt.
    if (w.empty()) return;
    if (silent || (fault && fault->kind == FaultKind::Silent)) return;

    std::vector<std::string> lines;
    // A refusal replaces the answer and answer is not called, so a refused settings_set changes
    // nothing and a refused stream does not start.
    if (fault && fault->kind == FaultKind::Refuse) {
        switch (fault->refusal) {
        case Refusal::Code: lines.push_back("*E 12"); break;
        case Refusal::NotValid: lines.push_back("'" + word + "' is not valid"); break;
        case Refusal::Value: lines.push_back("*E value refused"); break;
        }
    } else {
        bool refused = false;
        lines = answer(line, word, refused);
        // An Empty fault still runs answer, so side effects such as starting a stream happen and
        // only the text is dropped.
        if (fault && fault->kind == FaultKind::Empty) lines.clear();
    }

    std::string text;
    if (echo) text += line + "\r\n";
    for (const auto& l : lines) text += l + "\r\n";
    std::string tail;
    // NoPrompt drops the prompt, and with it any Glued tail.
    if (!fault || fault->kind != FaultKind::NoPrompt) text += promptText(tail);
    if (fault && fault->kind == FaultKind::Late) delay = std::max(delay, fault->delay);
    const auto now = std::chrono::steady_clock::now();
    auto at = now + delay;
    // In order, no answer is due before the previous one. lastAnswerAt_ is updated in either mode.
    if (inOrder) at = std::max(at, lastAnswerAt_);
    lastAnswerAt_ = at;
    // In order, an answer also waits behind one that is due but not yet written.
    if (at > now || (inOrder && !timed_.empty())) {
        timed_.push_back({at, std::move(text), std::move(tail)});
        answersOwed_ = timed_.size();
    } else {
        output(text, tail);
    }
}

// Called without mutex_ held; it takes the lock itself.
std::vector<std::string> DockSim::answer(const std::string& line, const std::string& word, bool& refused) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto w = words(line);
    if (word == "bd") return boardReply_;
    if (word == "host") return hostReply_;
    if (word == "settings_display") {
        // Displaying the settings ends an unlock, so each settings_set series must follow a fresh
        // settings_unlock.
        unlocked_ = false;
        std::vector<std::string> out;
        for (const auto& [key, value] : settings_) out.push_back("settings_set " + key + " " + value);
        return out;
    }
    if (word == "settings_unlock") {
        unlocked_ = true;
        return {"settings unlocked"};
    }
    if (word == "settings_set") {
        if (!unlocked_ || w.size() < 2) {
            refused = true;
            return {"*E 3"};
        }
        // The value is the rest of the line after the key, as typed.
        size_t keyAt = line.find(w[1], line.find("settings_set") + 12);
        size_t valueAt = keyAt + w[1].size();
        std::string value = valueAt < line.size() ? line.substr(valueAt) : std::string();
        size_t first = value.find_first_not_of(' ');
        value = first == std::string::npos ? std::string() : value.substr(first);
        if (!acceptable(w[1], value)) {
            refused = true;
            return {"*E 4"};
        }
        settings_[w[1]] = value;
        return {};
    }
    if (word == "stream") {
        long long ms = 0;
        // Needs exactly one argument made only of digits. "250ms" fails because stoll stops early,
        // and zero or negative values get "*E 2".
        if (w.size() == 2) {
            try {
                size_t used = 0;
                ms = std::stoll(w[1], &used);
                if (used != w[1].size()) ms = 0;
            } catch (const std::exception&) {
                ms = 0;
            }
        }
        if (ms <= 0) {
            refused = true;
            return {"*E 2"};
        }
        // A positive forced interval overrides the requested one, while the log still shows what
        // was asked for.
        intervalMs_ = forcedIntervalMs_ > 0 ? forcedIntervalMs_ : ms;
        streaming_ = true;
        recordSets_ = 0;
        // The first records follow the prompt at once.
        nextRecords_ = std::chrono::steady_clock::now();
        return {};
    }
    if (word == "q") {
        // q stops streaming but keeps intervalMs_ and recordSets_.
        streaming_ = false;
        return {};
    }
    refused = true;
    return {"'" + word + "' is not valid"};
}

// local_name is limited in bytes. sync_chrg must keep the held number of words, each "0" or "1".
// Every other key takes any value, including keys not yet present.
bool DockSim::acceptable(const std::string& key, const std::string& value) const {
    if (key == "local_name") return value.size() <= kMaxNameBytes;
    if (key == "sync_chrg") {
        auto held = settings_.find(key);
        const auto wanted = words(value);
        if (held != settings_.end() && wanted.size() != words(held->second).size()) return false;
        return std::all_of(wanted.begin(), wanted.end(), [](const std::string& w) { return w == "0" || w == "1"; });
    }
    return true;
}

// tail is filled only for the Glued prompt.
std::string DockSim::promptText(std::string& tail) {
    Prompt prompt;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        prompt = prompt_;
    }
    switch (prompt) {
    case Prompt::Bare: return ">>";
    case Prompt::Blank: return ">> ";
    case Prompt::Line: return ">>\r\n";
    case Prompt::Glued: {
        // The record's first word comes with the prompt, the rest a moment later,
        // as when the dock starts its next record right after the prompt.
        std::string record = boardRecord();
        // Searching from index 2 skips the space after "B", so the cut falls after the first
        // field. "B uptime=5 v5=5.0" gives ">>B uptime=5" now and " v5=5.0\r\n" later, and a
        // record with one field gives an empty rest plus "\r\n".
        size_t cut = std::min(record.find(' ', 2), record.size());
        tail = record.substr(cut) + "\r\n";
        return ">>" + record.substr(0, cut);
    }
    }
    return ">>";
}

std::string DockSim::boardRecord() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string b = "B";
    // uptime appears only when set. A running one adds whole seconds since construction or the
    // last setReadings.
    if (readings_.uptime) {
        int64_t uptime = *readings_.uptime;
        if (readings_.uptimeRuns) {
            uptime += std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - uptimeBase_)
                          .count();
        }
        field(b, "uptime", std::to_string(uptime));
    }
    field(b, "v5", readings_.v5);
    field(b, "v5min", readings_.v5min);
    field(b, "v5max", readings_.v5max);
    field(b, "v5flags", readings_.v5flags);
    field(b, "t", readings_.t);
    field(b, "tmin", readings_.tmin);
    field(b, "tmax", readings_.tmax);
    field(b, "tflags", readings_.tflags);
    field(b, "host", readings_.host);
    return b;
}

// boardRecord takes the lock itself, so it is called before the lock here. The set is the board
// record, then C records for ports with capabilities, then P records for live ports, both in
// ascending port number. A V record follows when named, then every event, then the E record and
// the extras. Events repeat in each set until cleared.
std::string DockSim::recordSet() {
    std::string out = boardRecord() + "\r\n";
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [n, port] : ports_) {
        if (!port.capabilities) continue;
        std::string c = "C " + std::to_string(n);
        field(c, "pd", port.powerDelivery);
        field(c, "maxw", port.maxWatts);
        field(c, "map", port.map);
        out += c + "\r\n";
    }
    for (const auto& [n, port] : ports_) {
        if (!port.live) continue;
        std::string p = "P " + std::to_string(n);
        field(p, "st", port.state);
        field(p, "ma", port.milliamps);
        field(p, "wh", port.wattHours);
        field(p, "tatt", port.attachedSeconds);
        field(p, "tful", port.fullSeconds);
        out += p + "\r\n";
    }
    if (named_) {
        std::string v = "V";
        field(v, "model", identity_.model);
        field(v, "hwid", identity_.hardwareId);
        field(v, "sn", identity_.serial);
        field(v, "fw", identity_.firmware);
        field(v, "boot", identity_.bootloader);
        field(v, "ports", identity_.ports);
        out += v + "\r\n";
    }
    for (const auto& event : events_) {
        std::string t = "T tm=" + std::to_string(event.tm);
        field(t, "type", event.type);
        if (event.port) field(t, "port", std::to_string(*event.port));
        out += t + "\r\n";
    }
    out += "E count=0\r\n";
    for (const auto& extra : extraRecords_) out += extra + "\r\n";
    return out;
}

void DockSim::output(const std::string& bytes, const std::string& tail) {
    output(bytes);
    if (tail.empty()) return;
    // The tail follows 20 ms later, and the dock's thread is blocked during the pause.
    std::this_thread::sleep_for(20ms);
    output(tail);
}

void DockSim::output(const std::string& bytes) {
    if (bytes.empty()) return;
    // Set before writing, so it reflects what was meant to go out even if the write fails.
    atLineStart_ = bytes.back() == '\n';
    bool oneByte = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        oneByte = oneByte_;
    }
    if (!oneByte) {
        writeNow(bytes);
        return;
    }
    for (char c : bytes) {
        // One byte every 200 µs. A byte that cannot be written ends the rest of the output.
        if (!writeNow(std::string(1, c))) return;
        std::this_thread::sleep_for(200us);
    }
}

bool DockSim::writeNow(const std::string& bytes) {
    // Only this thread opens and closes the terminal, so the descriptor stays valid here.
    int fd = pty_.masterFd();
    if (fd < 0) return false;
    size_t done = 0;
    // The deadline restarts after each bit of progress, so a write gives up only after 500 ms with
    // no progress, or at once when the simulator is shutting down.
    auto deadline = std::chrono::steady_clock::now() + 500ms;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            deadline = std::chrono::steady_clock::now() + 500ms;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // Like a UART with nobody listening: what can't go out soon is lost.
            if (std::chrono::steady_clock::now() >= deadline || quitting_.load()) return false;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 20);
            continue;
        }
        // Any other error, or a zero-byte write, abandons the remaining bytes.
        return false;
    }
    return true;
}

}  // namespace tavtest
