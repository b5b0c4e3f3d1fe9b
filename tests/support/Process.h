#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

using namespace std::chrono_literals;

// Runs a program as a child with pipes on its standard input, output and error,
// collecting the output on two reader threads. The destructor kills a child that
// still runs, so a failing test never leaves a service behind.
class Process {
public:
    struct Options {
        std::vector<std::string> args;
        // Set (or, with std::nullopt, remove) these variables in the child's environment.
        std::map<std::string, std::optional<std::string>> env;
        bool stdinPipe = false;  // otherwise /dev/null
    };

    Process(const std::string& program, Options options);
    Process(const std::string& program, std::vector<std::string> args)
        : Process(program, Options{std::move(args), {}, false}) {}
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    void signal(int sig);
    // Stops the child (SIGSTOP) and waits until every thread of it has stopped; false
    // when they did not within the time. Changes made meanwhile (files it watches, say)
    // reach it all at once when resume() lets it go on.
    bool pause(std::chrono::milliseconds timeout = 5s);
    void resume();
    void writeStdin(const std::string& data);
    void closeStdin();

    // Exit status (0-255), or 128 + the signal that ended it; nullopt on time-out.
    // Once it is known, out() and err() hold everything the child wrote.
    std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
    bool running();

    std::string out() const;
    std::string err() const;
    // Waits until the collected output contains the text; false on time-out.
    bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
    bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
    // Once the child has ended: waits until both pipes reached their end.
    void drain();
    // How often the text occurs in the collected standard error.
    int countErr(const std::string& text) const;

private:
    bool waitFor(const std::string& buffer_name, const std::string& text, std::chrono::milliseconds timeout) const;
    void readLoop(int fd, std::string* sink);
    // With mutex_ held: appends what the pipe holds now; false at its end.
    bool readAvailable(int fd, std::string* sink);

    int pid_ = -1;
    int stdinFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::optional<int> status_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_;
    std::string err_;
    std::thread outThread_;
    std::thread errThread_;
};

// Runs a program to its end and returns status and output; for command-line tests.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult runProgram(const std::string& program, Process::Options options, std::chrono::milliseconds timeout = 30s);

// The first child of `parent` whose /proc folder `matches` accepts, looked for until
// `within` has passed; -1 when none showed up.
int childOf(int parent, const std::function<bool(const std::filesystem::path& procDir)>& matches,
            std::chrono::milliseconds within);
// The whole text of a file of /proc ("cmdline", "maps"); empty when it cannot be read.
std::string procText(const std::filesystem::path& file);

}  // namespace tavtest
