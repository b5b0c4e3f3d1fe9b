#pragma once

#include <chrono>
#include <string>

// The service's side of a probe child: this program started again in one of its
// child modes, asked one question on standard input, its reply read from standard
// output within a time limit. A device library that crashes or hangs in there
// costs one child and never the service. Runs on the prober's thread and blocks it.
namespace tavrel::devices::child {

struct Run {
    enum class Outcome {
        Answered,    // exited with status 0 in time; output is its reply
        Failed,      // another status, a signal, or the time limit (then killed)
        NotStarted,  // no pipe, no process, or the program could not be executed (127)
    };
    Outcome outcome = Outcome::Failed;
    std::string output;
    bool timedOut = false;  // still running at the limit, and killed
    int status = 0;         // as waitpid gave it; 0 when the child was not reaped
};

// The environment variable that tells a child the process id of the service that
// started it; a child whose parent is another one (the service died before the
// child could ask to die with it) ends at once.
inline constexpr const char* kParentVariable = "TAVREL_SWEEP_PARENT";

// Runs `program mode` with the request on its standard input; a child started
// through kThisProgram is given this program's own name as its argv[0], so that
// ps shows "tavrel --mtp-sweep" rather than the link. The child keeps
// only its three standard descriptors, and our ends of its pipes are close-on-exec,
// so another child started meanwhile never holds them. A child still running when
// the limit is up, even one that has replied, is killed with SIGKILL: the limit
// covers its whole life, from start to reaping, and the child is always reaped
// before this returns. The child dies with the thread that started it (the
// kernel's parent-death signal), so call this from a thread that outlives it.
// Logs nothing: what a failure means is the caller's to say.
Run run(const std::string& program, const char* mode, const std::string& request, std::chrono::milliseconds limit);

// How a failed child ended, for a log line: "signal 11", "exit status 2" or
// "the time limit".
std::string endingOf(const Run& run);

}  // namespace tavrel::devices::child
