#pragma once

#include "firmware/FindTool.h"
#include "firmware/Request.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

namespace tavrel::firmware {

// How long an updater run may take; tests shorten these.
struct Timings {
    // The whole run, then SIGTERM.
    std::chrono::milliseconds limit = std::chrono::seconds(600);
    // After a SIGTERM that was not obeyed, SIGKILL.
    std::chrono::milliseconds killGrace = std::chrono::seconds(10);
};

// Runs the firmware updater for one dock: one child at a time, its merged output
// read on the event loop, progress lines turned into percentages and error lines
// into the failure message, the end reported once. Everything runs on the loop.
class Update {
public:
    using ProgressCallback = std::function<void(int)>;
    using DoneCallback = std::function<void(bool, const std::string&)>;

    // Starts nothing.
    explicit Update(asio::io_context& io, Timings timings = {});
    // Stops a child that still runs (SIGTERM, SIGKILL if it lingers) and reaps
    // it, waiting about a second at most; no callback is called afterwards.
    ~Update();
    Update(const Update&) = delete;
    Update& operator=(const Update&) = delete;

    // False with the reason in error when nothing was started; no callback follows.
    // True: onProgress gets each new percentage and onDone is called exactly once,
    // later, on the loop, with success and the message (the last error line, or
    // what ended the child).
    bool start(const Request& request, ProgressCallback onProgress, DoneCallback onDone, std::string& error);

    // The running child; above 0 from a successful start until its end is
    // reported, so an update is running exactly while this is above 0.
    pid_t pid() const;

    // The one way tests reach inside a runner. Nothing in the service uses it.
    struct ForTests {
        Update& update;

        // Asks a running child to stop (SIGTERM, SIGKILL after the grace time); its
        // end is reported as usual.
        void cancel();
    };

private:
    class Run;
    // Shared with the pending read and timers, so none of them outlives it.
    std::shared_ptr<Run> run;
};

}  // namespace tavrel::firmware
