#pragma once

#include <chrono>
#include <string>

// The service's side of one MTP sweep child: start it, hand it the request, read
// its reply within a time limit. Runs on the prober's thread and blocks it.
namespace tavrel::devices {

struct SweepRun {
    enum class Outcome {
        Answered,    // exited with status 0 in time; output is its reply
        Failed,      // another status, a signal, or the time limit (then killed)
        NotStarted,  // no pipe, no process, or the program could not be executed (127)
    };
    Outcome outcome = Outcome::Failed;
    std::string output;
};

// The environment variable that tells a sweep child the process id of the service
// that started it; a child whose parent is another one (the service died before
// the child could ask to die with it) ends at once.
inline constexpr const char* kSweepParentVariable = "TAVREL_SWEEP_PARENT";

// Runs `program --mtp-sweep` with the request on its standard input. The child
// keeps only its three standard descriptors, and our ends of its pipes are
// close-on-exec, so another child started meanwhile never holds them. A child
// still running when the limit is up, even one that has replied, is killed with
// SIGKILL: the limit covers its whole life, from start to reaping, and the child is
// always reaped before this returns. The child dies with the thread that started
// it (the kernel's parent-death signal), so call this from a thread that outlives it.
SweepRun runMtpSweepChild(const std::string& program, const std::string& request, std::chrono::milliseconds limit);

}  // namespace tavrel::devices
