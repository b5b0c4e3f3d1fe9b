/*
 * Starts the service binary as a child Process in a temporary folder of its own, with arguments
 * and environment taken from Options. It can block until standard error reports the service
 * listening on the socket in that folder. client() then connects to that socket, and stop()
 * signals the child and collects its exit status.
 */
#include "support/Tavrel.h"

#include <filesystem>
#include <stdexcept>

#ifndef TAVREL_BINARY
// Fallback program name when the build defines no path. Process uses execve, which does no PATH
// lookup, so a bare name is taken relative to the working directory.
#define TAVREL_BINARY "tavrel"
#endif

namespace tavtest {

Tavrel::Tavrel(Options options) : Tavrel(std::move(options), TAVREL_BINARY) {}

Tavrel::Tavrel(Options options, const std::string& program) : dir_("tvs") {
    socket_ = (dir_.path() / "api.sock").string();
    std::vector<std::string> args{"--socket", socket_};
    // Each of these options defaults to off or false, so the service runs without history or
    // device details unless a test asks for them.
    if (!options.history) args.push_back("--no-history");
    if (!options.deviceDetails) args.push_back("--no-device-details");
    if (options.verbose) args.push_back("--verbose");
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());

    // Never look at the host's USB tree: an empty fixture unless the test has one.
    auto env = options.env;
    // A test that sets these variables itself keeps its own tree. Otherwise empty
    // sys/bus/usb/devices and dev folders inside the sandbox are used.
    if (!env.count("TAVREL_SYSFS_ROOT")) {
        std::filesystem::create_directories(dir_.path() / "sys" / "bus" / "usb" / "devices");
        env["TAVREL_SYSFS_ROOT"] = (dir_.path() / "sys").string();
    }
    if (!env.count("TAVREL_DEV_ROOT")) {
        std::filesystem::create_directories(dir_.path() / "dev");
        env["TAVREL_DEV_ROOT"] = (dir_.path() / "dev").string();
    }
    // HOME defaults to the sandbox folder; XDG_DATA_HOME is always removed from the child's
    // environment.
    if (!env.count("HOME")) env["HOME"] = dir_.str();
    env["XDG_DATA_HOME"] = std::nullopt;
    process_ = std::make_unique<Process>(program, Process::Options{args, env, false});
    // Waits for the whole log line, socket path and newline included. On time-out it throws with
    // all of standard error so far.
    if (options.waitListening && !process_->waitForErr("INFO  Listening on " + socket_ + "\n", 10s))
        throw std::runtime_error("tavrel did not start listening:\n" + process_->err());
}

std::unique_ptr<RpcClient> Tavrel::client() {
    auto client = std::make_unique<RpcClient>();
    if (!client->connectAndHello(socket_)) throw std::runtime_error("no hello from tavrel");
    return client;
}

std::optional<int> Tavrel::stop(int sig) {
    // The default 15 is SIGTERM.
    process_->signal(sig);
    auto status = process_->wait(10s);
    // The exit status can come before the last lines are read off the pipes.
    if (status) process_->drain();
    return status;
}

}  // namespace tavtest
