/*
 * Exercises Update, which starts the updater as a child process and reads its output on an asio
 * io_context. It reports each new percentage and then one completion with a success flag and a
 * message, and it stops the child on a time limit, on cancel or when destroyed. The child is the
 * stub named by UPDATER_STUB, scripted through inherited environment variables: output per stream,
 * exit status or signal, sleep, ignoring SIGTERM and leaving a grandchild. The stub logs its
 * arguments, descriptors, signal masks, a ready line and any grandchild pid. Callbacks run only
 * while runUntil pumps the loop.
 */
#include <gtest/gtest.h>

#include "firmware/Update.h"
#include "core/Log.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>

using namespace tavrel::firmware;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// These are all the variables the stub reads. They are cleared in SetUp and TearDown so one test's
// script never leaks into the next.
constexpr const char* kStubVariables[] = {"UPDATERSTUB_LOG",           "UPDATERSTUB_OUT",      "UPDATERSTUB_ERR",
                                          "UPDATERSTUB_IGNORE_TERM",   "UPDATERSTUB_SLEEP_MS", "UPDATERSTUB_SIGNAL",
                                          "UPDATERSTUB_GRANDCHILD_MS", "UPDATERSTUB_EXIT"};

// progress holds each reported percentage in order, done counts completion calls, and ok and
// message keep the last completion's values.
struct Outcome {
    std::vector<int> progress;
    int done = 0;
    bool ok = false;
    std::string message;
};

// Runs the stand-in updater through a real runner on a loop of our own. The
// stub is scripted through its environment, which the runner passes on.
class UpdateTest : public ::testing::Test {
protected:
    tavtest::TempDir dir{"fw"};
    std::string logPath = (dir / "log").string();
    // The space in the name checks that a spaced path reaches the child as one argument. start
    // refuses a missing firmware file, so SetUp writes one.
    std::string firmwarePath = (dir / "dock v3.cfw").string();
    asio::io_context io;

    void SetUp() override {
        for (const char* name : kStubVariables) ::unsetenv(name);
        ::setenv("UPDATERSTUB_LOG", logPath.c_str(), 1);
        tavtest::writeFile(firmwarePath, "___300\n");
    }

    void TearDown() override {
        // A grandchild left behind by the stub must not outlive the test.
        std::istringstream lines(stubLog());
        for (std::string line; std::getline(lines, line);) {
            // 11 is the length of "grandchild ", so the rest of the line is the pid to kill.
            if (line.starts_with("grandchild ")) ::kill(std::stoi(line.substr(11)), SIGKILL);
        }
        for (const char* name : kStubVariables) ::unsetenv(name);
    }

    static void script(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

    // An install with --bootloader and --force on /dev/ttyUSB7; tests change single fields of it.
    Request install() const { return {UPDATER_STUB, firmwarePath, "/dev/ttyUSB7", false, true, true}; }

    // The callbacks hold outcome by reference, so it must outlive the run. A refused start fails
    // the test with the error text.
    bool start(Update& update, const Request& request, Outcome& outcome) {
        std::string error;
        const bool started = update.start(
            request, [&outcome](int percent) { outcome.progress.push_back(percent); },
            [&outcome](bool ok, const std::string& message) {
                ++outcome.done;
                outcome.ok = ok;
                outcome.message = message;
            },
            error);
        EXPECT_TRUE(started) << error;
        return started;
    }

    // Runs the loop until the condition holds; false on time-out.
    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        while (!condition()) {
            if (Clock::now() >= deadline) return false;
            // run_one_for leaves the context stopped once it runs out of work, so it is restarted
            // before each turn. The short sleep keeps an idle loop from spinning.
            io.restart();
            if (io.run_one_for(10ms) == 0) std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    void runFor(std::chrono::milliseconds time) {
        // A condition that is never true just pumps the loop for the whole time.
        runUntil([] { return false; }, time);
    }

    // One run of the stub to its end; the loop then goes on a while to show that
    // no second completion follows.
    Outcome runToEnd(Update& update, const Request& request) {
        Outcome outcome;
        if (!start(update, request, outcome)) return outcome;
        EXPECT_TRUE(runUntil([&] { return outcome.done > 0; }));
        // The extra 250 ms gives a stray second completion time to arrive; pid() must be 0 once
        // the run has ended.
        runFor(250ms);
        EXPECT_EQ(outcome.done, 1);
        EXPECT_EQ(update.pid(), 0);
        return outcome;
    }

    // One run to its end with its duration and the log lines it wrote.
    struct LoggedRun {
        Outcome outcome;
        Clock::duration took;
        std::string log;
    };
    // Stderr is captured around a single run, so the log holds only what this run wrote.
    LoggedRun runLogged(Update& update) {
        ::testing::internal::CaptureStderr();
        const auto began = Clock::now();
        LoggedRun run;
        run.outcome = runToEnd(update, install());
        run.took = Clock::now() - began;
        run.log = ::testing::internal::GetCapturedStderr();
        return run;
    }

    // A stub that sleeps for 20 s, ignoring SIGTERM when stubborn; a fresh log.
    void scriptSleeper(bool stubborn) {
        ::unlink(logPath.c_str());
        script("UPDATERSTUB_IGNORE_TERM", stubborn ? "1" : "0");
        script("UPDATERSTUB_SLEEP_MS", "20000");
    }

    std::string stubLog() const {
        std::error_code ec;
        // This is empty until the stub has written its first line.
        return std::filesystem::exists(logPath, ec) ? tavtest::readFile(logPath) : std::string();
    }

    // scriptSleeper removes the old log first, so the ready line found here belongs to this run.
    bool stubReady() {
        return runUntil([&] { return stubLog().find("ready\n") != std::string::npos; });
    }

    static bool gone(pid_t pid) {
        // ECHILD from waitpid shows the child was already reaped, and ESRCH from kill shows no
        // process with that pid remains. A zombie or a live process fails one of the two.
        return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) < 0 && errno == ESRCH;
    }
};

}  // namespace

// Each row scripts the stub's stdout, stderr, exit status and signal, then runs a fresh Update to
// its end.
TEST_F(UpdateTest, OutputBecomesProgressAndTheMessage) {
    struct Case {
        const char* name;
        std::string out;
        std::string err;
        int exit;
        int signal;
        std::vector<int> progress;
        bool ok;
        std::string message;
    };
    const std::string wait = "\rUpdating, please wait   ";
    const std::string failure = "Failed to update the Quorvex hub. Please power cycle the hub and run plovet again.";
    // Traced from the rows: a repeated percentage is reported once, and \r ends a line as \n does.
    // A \x01 splits pieces and is not text, since "4\x01" then "2%" reads as 42. The last failure
    // line is the message, and it is kept even on success. An unfinished last line is dropped
    // unless it is progress text. Without a failure, the message names the exit status or says the
    // child was stopped.
    const std::vector<Case> cases = {
        {"repeated percentages once each",
         wait + "5%" + wait + "5%" + wait + "10%" + wait + "100%\r\n",
         "",
         0,
         0,
         {5, 10, 100},
         true,
         ""},
        {"lines split over reads",
         "plovet v3.00\nUpdating, please wa\x01it   4\x01"
         "2%\r\x01\nFound\x01 device\n",
         "",
         0,
         0,
         {42},
         true,
         ""},
        {"no detection",
         "plovet v3.00\n",
         "ERROR: Unable to detect a Quorvex hub on port /dev/ttyUSB7\n",
         255,
         0,
         {},
         false,
         "ERROR: Unable to detect a Quorvex hub on port /dev/ttyUSB7"},
        {"upload failure glued to the progress",
         wait + "0%" + wait + "33%" + failure + "\r\n",
         "",
         1,
         0,
         {0, 33},
         false,
         failure},
        {"latest error wins", "", "ERROR: first\nERROR: second\n", 255, 0, {}, false, "ERROR: second"},
        {"error later than a percentage is progress", "50% done, ERROR later\n", "", 0, 0, {50}, true, ""},
        {"no digits, too many digits, above 100", "a%\n99999999999999999999%\n150%\n7%\n", "", 0, 0, {7}, true, ""},
        {"success keeps an error line", "ERROR: odd but fine\n", "", 0, 0, {}, true, "ERROR: odd but fine"},
        {"unfinished last line dropped", "ERROR: cut", "", 3, 0, {}, false, "plovet exited with status 3"},
        {"exit status alone", "", "", 3, 0, {}, false, "plovet exited with status 3"},
        // The progress text has no line end: its percentage counts as it comes.
        {"signal", wait + "20%", "", 0, SIGKILL, {20}, false, "plovet was stopped"},
        {"last percentage with nothing after it", wait + "5%\x01" + wait + "100%", "", 0, 0, {5, 100}, true, ""},
        {"percentage split from its text",
         wait + "4\x01" + "5%\x01" + wait + "45%\x01 \x01" + wait + "46%\r\n",
         "",
         0,
         0,
         {45, 46},
         true,
         ""},
        {"signal after an error",
         "",
         "ERROR: Invalid firmware file\n",
         0,
         SIGSEGV,
         {},
         false,
         "ERROR: Invalid firmware file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script("UPDATERSTUB_OUT", c.out);
        script("UPDATERSTUB_ERR", c.err);
        script("UPDATERSTUB_EXIT", std::to_string(c.exit));
        script("UPDATERSTUB_SIGNAL", std::to_string(c.signal));
        Update update(io);
        const Outcome outcome = runToEnd(update, install());
        EXPECT_EQ(outcome.progress, c.progress);
        EXPECT_EQ(outcome.ok, c.ok);
        EXPECT_EQ(outcome.message, c.message);
    }
}

TEST_F(UpdateTest, ProgressArrivesBeforeTheNextPiece) {
    // The updater prints "\r" and the text, then works on for a long while.
    script("UPDATERSTUB_OUT", "plovet v3.00\n\rUpdating, please wait   45%");
    script("UPDATERSTUB_SLEEP_MS", "20000");
    Update update(io);
    Outcome outcome;
    ASSERT_TRUE(start(update, install(), outcome));
    // The 45% must arrive while the child still sleeps, with no completion yet. The cancel then
    // ends the run without a second percentage.
    EXPECT_TRUE(runUntil([&] { return !outcome.progress.empty(); }, 5s));
    EXPECT_EQ(outcome.progress, std::vector<int>{45});
    EXPECT_GT(update.pid(), 0);
    EXPECT_EQ(outcome.done, 0);
    Update::ForTests{update}.cancel();
    ASSERT_TRUE(runUntil([&] { return outcome.done > 0; }));
    EXPECT_EQ(outcome.progress, std::vector<int>{45});
}

TEST_F(UpdateTest, ChildGetsTheArgumentsAndNothingElseOfOurs) {
    // A descriptor without close-on-exec, a blocked signal and an ignored one,
    // all of which a child would otherwise inherit.
    const int stray = ::open("/dev/null", O_RDONLY);
    // A number of 3 or more lies past stdin, stdout and stderr, so "fds 0 1 2" in the stub log
    // shows it wasn't inherited.
    ASSERT_GE(stray, 3);
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // An ignored SIGPIPE here would show as a set bit in the child's SigIgn mask.
    const auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

    // The stray descriptor, the blocked SIGUSR1 and the ignored SIGPIPE are in force while the
    // child starts and are restored only after the run.
    Update update(io);
    runToEnd(update, install());

    ::signal(SIGPIPE, oldPipe);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(stray);

    const std::string log = stubLog();
    // The arguments arrive in the order arguments() builds them, with the spaced firmware path as
    // one.
    EXPECT_NE(log.find(std::string("arg ") + UPDATER_STUB + "\narg --fw\narg " + firmwarePath +
                       "\narg --port\narg /dev/ttyUSB7\narg --bootloader\narg --no-status\narg --force\nfds "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("fds 0 1 2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("stdin /dev/null\n"), std::string::npos) << log;
    // SigBlk and SigIgn are the blocked and ignored masks as the stub logged them. All zero means
    // the child starts with no signal blocked or ignored.
    EXPECT_NE(log.find("SigBlk:\t0000000000000000\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SigIgn:\t0000000000000000\n"), std::string::npos) << log;
}

// Three runs share one captured log: an install, the same install with a forged file name, and
// leaving the bootloader.
TEST_F(UpdateTest, LogsTheRun) {
    script("UPDATERSTUB_OUT", "plovet v3.00\n\nUpdating 10%\nFound\x1b[2J device\n");
    script("UPDATERSTUB_ERR", "ERROR: Unable to detect a Quorvex hub on port /dev/ttyUSB7\x07\n");
    script("UPDATERSTUB_EXIT", "255");
    // A client names the file; a line end in its name must not start a log line of its own.
    const std::string forged = (dir / "dock\x1b[2J v3\nINFO  forged.cfw").string();
    tavtest::writeFile(forged, "___300\n");
    Request named = install();
    named.firmwarePath = forged;
    Update update(io);
    // DEBUG lines, such as ordinary updater output, are only written while verbose is on.
    tavrel::log::setVerbose(true);
    ::testing::internal::CaptureStderr();
    runToEnd(update, install());
    runToEnd(update, named);
    Request leave = install();
    leave.exitBootloader = true;
    leave.firmwarePath.clear();
    runToEnd(update, leave);
    const std::string log = ::testing::internal::GetCapturedStderr();
    tavrel::log::setVerbose(false);
    // Only the firmware file's name is logged, not its folder, and control characters and the line
    // end in it are written as escapes.
    EXPECT_NE(log.find(std::string("INFO  Running ") + UPDATER_STUB + " on /dev/ttyUSB7 with dock v3.cfw\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string("INFO  Running ") + UPDATER_STUB +
                       " on /dev/ttyUSB7 with dock\\x1b[2J v3\\nINFO  forged.cfw\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string("INFO  Running ") + UPDATER_STUB + " on /dev/ttyUSB7 to leave the bootloader\n"),
              std::string::npos)
        << log;
    // An updater failure line is logged as WARN and other lines as DEBUG, with control bytes
    // escaped. The progress line with 10% is not logged at all.
    EXPECT_NE(log.find("WARN  plovet: ERROR: Unable to detect a Quorvex hub on port /dev/ttyUSB7\\x07\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("DEBUG plovet: Found\\x1b[2J device\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find('\x07'), std::string::npos) << log;
    EXPECT_EQ(log.find("\nINFO  forged"), std::string::npos) << log;
    EXPECT_EQ(log.find("10%"), std::string::npos) << log;
}

// Each row spoils one field of a valid install. start must return false with that error and leave
// pid() at 0. Neither callback may be called, even once the loop has run.
TEST_F(UpdateTest, RefusedStartsCallNothing) {
    const auto folder = dir / "folder";
    std::filesystem::create_directories(folder);
    const auto plain = dir / "plain";
    tavtest::writeFile(plain, "#!/bin/sh\n");
    struct Case {
        std::function<void(Request&)> change;
        std::string error;
    };
    // A directory or a file without execute bits is treated as not found, just like an empty tool
    // path; an empty port is refused even when leaving the bootloader.
    const std::vector<Case> cases = {
        {[](Request& r) { r.toolPath.clear(); }, "plovet not found"},
        {[&](Request& r) { r.toolPath = folder.string(); }, "plovet not found"},
        {[&](Request& r) { r.toolPath = plain.string(); }, "plovet not found"},
        {[&](Request& r) { r.firmwarePath = (dir / "missing.cfw").string(); },
         "no firmware file at " + (dir / "missing.cfw").string()},
        {[&](Request& r) { r.firmwarePath = folder.string(); }, "no firmware file at " + folder.string()},
        {[](Request& r) { r.firmwarePath.clear(); }, "no firmware file at "},
        {[](Request& r) { r.port.clear(); }, "the dock has no control port"},
        {[](Request& r) {
             r.exitBootloader = true;
             r.port.clear();
         },
         "the dock has no control port"},
    };
    Update update(io);
    int calls = 0;
    for (const auto& c : cases) {
        Request request = install();
        c.change(request);
        std::string error;
        EXPECT_FALSE(update.start(
            request, [&](int) { ++calls; }, [&](bool, const std::string&) { ++calls; }, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(update.pid(), 0);
    }
    runFor(150ms);
    EXPECT_EQ(calls, 0);
    // An empty stub log shows no child was ever started.
    EXPECT_EQ(stubLog(), "");
}

// When leaving the bootloader the firmware file is neither checked nor passed, so a missing one
// still succeeds.
TEST_F(UpdateTest, LeavingTheBootloaderNeedsNoFile) {
    Update update(io);
    Request leave = install();
    leave.exitBootloader = true;
    leave.firmwarePath = (dir / "missing.cfw").string();
    EXPECT_TRUE(runToEnd(update, leave).ok);
    EXPECT_NE(stubLog().find("arg --port\narg /dev/ttyUSB7\narg --exit-bootloader\nfds"), std::string::npos)
        << stubLog();
}

TEST_F(UpdateTest, ProgramThatCannotRunEndsWith127) {
    const auto garbage = dir / "plovet";
    // The length 20 keeps the terminating NUL of the 19-character literal in the file.
    tavtest::writeFile(garbage, std::string("\x7f"
                                            "ELF but not really",
                                            20));
    ::chmod(garbage.c_str(), 0755);
    Request request = install();
    request.toolPath = garbage.string();
    Update update(io);
    const Outcome outcome = runToEnd(update, request);
    // start still succeeds for a program the system can't run, and the child's end with status 127
    // is reported as an ordinary exit status.
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, "plovet exited with status 127");
}

// While a child runs, a second start is refused. The running child keeps its pid and finishes
// normally, and the refused call's callbacks never run.
TEST_F(UpdateTest, SecondStartWhileRunningLeavesTheChildAlone) {
    script("UPDATERSTUB_OUT", "Updating 50%\n");
    script("UPDATERSTUB_SLEEP_MS", "300");
    Update update(io);
    Outcome outcome;
    ASSERT_TRUE(start(update, install(), outcome));
    const pid_t running = update.pid();
    EXPECT_GT(running, 0);
    std::string error;
    int calls = 0;
    EXPECT_FALSE(update.start(
        install(), [&](int) { ++calls; }, [&](bool, const std::string&) { ++calls; }, error));
    EXPECT_EQ(error, "an update is already running");
    EXPECT_EQ(update.pid(), running);
    ASSERT_TRUE(runUntil([&] { return outcome.done > 0; }));
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.progress, std::vector<int>{50});
    EXPECT_EQ(calls, 0);
}

TEST_F(UpdateTest, CompletionMayStartTheNextRun) {
    script("UPDATERSTUB_ERR", "ERROR: Unable to detect a Quorvex hub on port /dev/ttyUSB7\n");
    script("UPDATERSTUB_EXIT", "255");
    Update update(io);
    Outcome second;
    int firstDone = 0;
    std::string error;
    // The completion runs after pid() has gone back to 0, so start may be called again from inside
    // it. The changed variables reach the second child because it inherits the environment when it
    // starts.
    ASSERT_TRUE(update.start(
        install(), [](int) {},
        [&](bool ok, const std::string& message) {
            ++firstDone;
            EXPECT_FALSE(ok);
            EXPECT_NE(message.find("Unable to detect"), std::string::npos);
            EXPECT_EQ(update.pid(), 0);
            ::unsetenv("UPDATERSTUB_ERR");
            ::setenv("UPDATERSTUB_EXIT", "0", 1);
            Request again = install();
            again.bootloader = false;
            start(update, again, second);
        },
        error));
    ASSERT_TRUE(runUntil([&] { return second.done > 0; }));
    runFor(250ms);
    EXPECT_EQ(firstDone, 1);
    EXPECT_EQ(second.done, 1);
    EXPECT_TRUE(second.ok);
    const std::string log = stubLog();
    // The first ready line belongs to the first run, so the firmware argument after it is the
    // second run's, which must lack --bootloader.
    const size_t secondRun = log.find("arg " + firmwarePath, log.find("ready"));
    ASSERT_NE(secondRun, std::string::npos) << log;
    EXPECT_EQ(log.find("--bootloader", secondRun), std::string::npos) << log;
}

TEST_F(UpdateTest, TimeLimitStopsTheChild) {
    script("UPDATERSTUB_SLEEP_MS", "20000");
    // Timings take the time limit first and the grace before a kill second: a 500 ms limit, with a
    // 10 s grace that an obeying stub never uses.
    Update update(io, Timings{500ms, 10s});
    const LoggedRun run = runLogged(update);
    EXPECT_FALSE(run.outcome.ok);
    EXPECT_EQ(run.outcome.message, "the update took too long");
    EXPECT_GE(run.took, 500ms);
    EXPECT_LT(run.took, 5s);
    EXPECT_NE(run.log.find("WARN  Firmware update timed out; stopping plovet\n"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("killing"), std::string::npos) << run.log;
}

TEST_F(UpdateTest, ChildIgnoringSigtermIsKilledAfterTheGrace) {
    script("UPDATERSTUB_IGNORE_TERM", "1");
    script("UPDATERSTUB_SLEEP_MS", "20000");
    // Long enough a limit for the stub to be up and ignoring SIGTERM when it comes.
    Update update(io, Timings{1s, 500ms});
    const LoggedRun run = runLogged(update);
    EXPECT_EQ(run.outcome.message, "the update took too long");
    // The stub ignores SIGTERM, so the end waits for the 1 s limit plus the 500 ms grace, then a
    // kill.
    EXPECT_GE(run.took, 1500ms);
    EXPECT_LT(run.took, 5s);
    EXPECT_NE(run.log.find("WARN  plovet did not stop; killing it\n"), std::string::npos) << run.log;
}

// Cancel stops the child the same way for both stubs; the 600 s limit never fires.
TEST_F(UpdateTest, CancelStopsTheChild) {
    for (const bool stubborn : {false, true}) {
        SCOPED_TRACE(stubborn ? "ignores SIGTERM" : "obeys SIGTERM");
        scriptSleeper(stubborn);
        Update update(io, Timings{600s, 2s});
        Outcome outcome;
        ASSERT_TRUE(start(update, install(), outcome));
        ASSERT_TRUE(stubReady());
        const auto began = Clock::now();
        Update::ForTests{update}.cancel();
        // A second cancel adds nothing: done stays at 1.
        Update::ForTests{update}.cancel();
        ASSERT_TRUE(runUntil([&] { return outcome.done > 0; }));
        const auto took = Clock::now() - began;
        runFor(200ms);
        EXPECT_EQ(outcome.done, 1);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.message, "plovet was stopped");
        // Only the stubborn stub makes the end wait out the 2 s grace.
        if (stubborn) {
            EXPECT_GE(took, 2s);
        } else {
            EXPECT_LT(took, 2s);
        }
    }
}

// A grandchild keeps the output open for 20 s, yet completion comes within 5 s, and output written
// before that is still parsed.
TEST_F(UpdateTest, GrandchildHoldingTheOutputDoesNotHoldTheEnd) {
    script("UPDATERSTUB_GRANDCHILD_MS", "20000");
    script("UPDATERSTUB_OUT", "Updating 60%\nDevice updated successfully.\n");
    Update update(io);
    const auto began = Clock::now();
    const Outcome outcome = runToEnd(update, install());
    EXPECT_LT(Clock::now() - began, 5s);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.progress, std::vector<int>{60});
    EXPECT_NE(stubLog().find("grandchild "), std::string::npos);
}

// The failure line from stderr still becomes the message while the grandchild holds the output
// open.
TEST_F(UpdateTest, GrandchildAndFailureStillGiveTheMessage) {
    script("UPDATERSTUB_GRANDCHILD_MS", "20000");
    script("UPDATERSTUB_ERR", "ERROR: The hub is not in bootloader mode\n");
    script("UPDATERSTUB_EXIT", "255");
    Update update(io);
    const Outcome outcome = runToEnd(update, install());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, "ERROR: The hub is not in bootloader mode");
}

TEST_F(UpdateTest, DestroyingARunnerStopsAndReapsItsChild) {
    for (const bool stubborn : {false, true}) {
        SCOPED_TRACE(stubborn ? "ignores SIGTERM" : "obeys SIGTERM");
        scriptSleeper(stubborn);
        auto update = std::make_unique<Update>(io);
        Outcome outcome;
        ASSERT_TRUE(start(*update, install(), outcome));
        ASSERT_TRUE(stubReady());
        const pid_t child = update->pid();
        const auto began = Clock::now();
        // Destruction returns in under 2 s even when SIGTERM is ignored, and the child is already
        // reaped by then.
        update.reset();
        EXPECT_LT(Clock::now() - began, 2s);
        EXPECT_TRUE(gone(child));
        // The loop goes on with the runner's completions still queued.
        runFor(300ms);
        // No percentage or completion reaches outcome once the runner is gone.
        EXPECT_EQ(outcome.done, 0);
        EXPECT_TRUE(outcome.progress.empty());
    }
}
