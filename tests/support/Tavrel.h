#pragma once

#include "support/Process.h"
#include "support/RpcClient.h"
#include "support/TempDir.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavtest {

// The real tavrel binary in a sandbox of its own: a fresh folder holding its
// socket, an empty fixture USB tree unless the test gives one, no history and
// no device details unless asked for.
class Tavrel {
public:
    struct Options {
        std::vector<std::string> extraArgs;
        std::map<std::string, std::optional<std::string>> env;
        bool history = false;
        bool deviceDetails = false;
        bool verbose = false;
        bool waitListening = true;
    };

    explicit Tavrel(Options options);
    // Runs this program file instead of the tavrel of this build.
    Tavrel(Options options, const std::string& program);
    Tavrel() : Tavrel(Options{}) {}

    const std::string& socketPath() const { return socket_; }
    const TempDir& dir() const { return dir_; }
    Process& process() { return *process_; }

    // A connected client that has read its "hello".
    std::unique_ptr<RpcClient> client();

    // SIGTERM and the exit status (nullopt when it did not stop in time).
    std::optional<int> stop(int sig = 15);

private:
    TempDir dir_;
    std::string socket_;
    std::unique_ptr<Process> process_;
};

}  // namespace tavtest
