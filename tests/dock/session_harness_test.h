#pragma once

// A console session on a real event loop and a real serial link, talking to the
// dock simulator through a pseudo-terminal. The loop runs on the test's own
// thread, so the session's state and the captured log can be read between runs.

#include "dock/DockSession.h"
#include "dock/SerialLink.h"
#include "support/CapturedLog.h"
#include "support/TempDir.h"
#include "support/docksim/DockSim.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace sessiontest {

using namespace std::chrono_literals;
using tavrel::DockSession;
using tavtest::DockSim;

// Short timings for tests about the order of things rather than the pace.
inline DockSession::Timings quick() {
    DockSession::Timings t;
    t.replyTimeout = 300ms;
    t.retryPause = 60ms;
    t.watchdog = 300ms;
    t.settle = 50ms;
    return t;
}

// Collects what the service writes to standard error.
using LogCapture = tavtest::CapturedLog;

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { dock = std::make_unique<DockSim>(path, 4); }

    void TearDown() override {
        closeSession();
        if (HasFailure()) std::fprintf(stderr, "--- service log ---\n%s", log.str().c_str());
    }

    // Opens the port and starts the session, as the dock manager does.
    void startSession(DockSession::Timings timings = {}) {
        session = std::make_unique<DockSession>(io, "d1", timings);
        openLink();
        session->start(link);
    }

    // The session starts anew on the same port, as after tavrel restarts: the dock
    // still owes what it owed.
    void restartSession(DockSession::Timings timings) {
        session->stop();
        session = std::make_unique<DockSession>(io, "d1", timings);
        session->start(link);
    }

    void openLink() {
        link = tavrel::SerialLink::create(
            io, path,
            [this](std::string_view bytes) {
                if (onBytes) {
                    onBytes(bytes);
                } else if (session) {
                    session->onData(bytes);
                }
            },
            [this](const std::error_code& error) {
                ++portErrors;
                lastError = error;
            });
        std::error_code error = link->open(115200);
        ASSERT_FALSE(error) << error.message();
    }

    // Stops and drops the session and its link the way the dock manager does.
    void closeSession() {
        if (session) session->stop();
        if (link) link->close();
        session.reset();
        link.reset();
        io.restart();
        io.poll();
    }

    // Runs the loop until done() holds; false when the time ran out first.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (io.stopped()) io.restart();
            if (io.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);
        }
    }

    void runFor(std::chrono::milliseconds time) {
        runUntil([] { return false; }, time);
    }

    bool runUntilLogged(const std::string& text, std::chrono::milliseconds timeout) {
        return runUntil([&] { return log.contains(text); }, timeout);
    }

    // Runs the loop until the dock has received the command (at index >= from).
    std::optional<size_t> runUntilCommand(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0) {
        std::optional<size_t> found;
        runUntil(
            [&] {
                found = DockSim::findCommand(dock->commands(), text, from);
                return found.has_value();
            },
            timeout);
        return found;
    }

    // A port's state or capabilities as the session holds them (an empty one when absent),
    // looked up without adding entries.
    tavrel::DockState::PortState portState(int32_t port) const {
        const auto& states = session->state().portStates();
        auto it = states.find(port);
        return it == states.end() ? tavrel::DockState::PortState{} : it->second;
    }
    tavrel::DockState::PortCaps portCaps(int32_t port) const {
        const auto& caps = session->state().portCaps();
        auto it = caps.find(port);
        return it == caps.end() ? tavrel::DockState::PortCaps{} : it->second;
    }

    // A command sent at once without retries; its reply lines land here.
    struct Answer {
        bool done = false;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Answer> ask(const std::string& text) {
        auto answer = std::make_shared<Answer>();
        seam().enqueue(
            text,
            [answer](const std::vector<std::string>& lines) {
                answer->done = true;
                answer->lines = lines;
            },
            0);
        seam().pump();
        return answer;
    }

    bool runUntilNamed(std::chrono::milliseconds timeout = 5s) {
        return runUntil([&] { return session->state().named() && seam().streaming(); }, timeout);
    }

    tavtest::TempDir dir{"ss"};
    std::string path = (dir / "ttyUSB0").string();
    std::unique_ptr<DockSim> dock;
    asio::io_context io;
    LogCapture log;
    std::shared_ptr<tavrel::SerialLink> link;
    // What tests reach inside the session through.
    DockSession::ForTests seam() const { return {*session}; }

    std::unique_ptr<DockSession> session;
    // Replaces the hand-over of received bytes to the session when set.
    std::function<void(std::string_view)> onBytes;
    int portErrors = 0;
    std::error_code lastError;
};

}  // namespace sessiontest
