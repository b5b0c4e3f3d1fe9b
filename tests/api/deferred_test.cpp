// Requests answered after the handler has returned: in the order the client
// sent them, without holding up other clients, and dropped safely when the
// client has gone.
#include "api/ApiServer.h"
#include "support/CapturedLog.h"
#include "support/RpcClient.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A server on its own loop thread. "later" is answered when the test says so;
// every other method at once with its params.
class DeferredServer : public ::testing::Test {
protected:
    explicit DeferredServer(tavrel::api::ApiServer::Limits limits = {}) : limits(limits) {}

    // Before the loop thread starts and after it ends.
    tavtest::CapturedLog log;
    tavtest::TempDir dir{"tvd"};
    std::string socket = (dir / "api.sock").string();
    asio::io_context io;
    std::vector<tavrel::api::Respond> waiting;  // loop thread only
    tavrel::api::ApiServer::Limits limits;
    tavrel::api::ApiServer server{io, socket, json{{"product", "test"}},
                                  [this](const std::string& method, const json& params, tavrel::api::Respond respond) {
                                      if (method == "later") {
                                          waiting.push_back(std::move(respond));
                                          return;
                                      }
                                      respond(params, nullptr);
                                  },
                                  limits};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread loop;

    template <typename F>
    auto onLoop(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }
    void SetUp() override {
        server.start();
        loop = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        onLoop([this] {
            server.stop();
            return 0;
        });
        work.reset();
        io.stop();
        loop.join();
    }

    std::size_t sessionCount() {
        return onLoop([this] { return tavrel::api::ApiServer::ForTests{server}.sessionCount(); });
    }
    std::uint64_t queuedBytes() {
        return onLoop([this] { return tavrel::api::ApiServer::ForTests{server}.queuedBytes(); });
    }
    std::size_t waitingCount() {
        return onLoop([this] { return waiting.size(); });
    }
    bool waitForWaiting(std::size_t n) {
        for (int i = 0; i < 500 && waitingCount() < n; ++i) std::this_thread::sleep_for(10ms);
        return waitingCount() == n;
    }
    // Answers the oldest waiting request.
    void answer(json result, std::exception_ptr failure = nullptr) {
        onLoop([&] {
            auto respond = std::move(waiting.front());
            waiting.erase(waiting.begin());
            respond(std::move(result), failure);
            return 0;
        });
    }
    std::unique_ptr<tavtest::RpcClient> client() {
        auto c = std::make_unique<tavtest::RpcClient>();
        EXPECT_TRUE(c->connectAndHello(socket));
        return c;
    }
};

}  // namespace

TEST_F(DeferredServer, AnswersInTheOrderAskedWhileOthersAreServed) {
    auto first = client();
    // Two requests in one write: the second waits for the first's answer.
    first->sendRaw(R"({"jsonrpc":"2.0","id":1,"method":"later"})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":2,"method":"now","params":[2]})"
                   "\n");
    ASSERT_TRUE(waitForWaiting(1));

    // Another client is answered while the first waits.
    auto second = client();
    EXPECT_EQ(second->result("now", {{"x", 1}}), (json{{"x", 1}}));
    EXPECT_FALSE(first->readLine(100ms)) << "nothing before the first request's answer";

    answer({{"done", true}});
    const auto one = first->readMessage();
    const auto two = first->readMessage();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(*one, json::parse(R"({"id":1,"jsonrpc":"2.0","result":{"done":true}})"));
    EXPECT_EQ(*two, json::parse(R"({"id":2,"jsonrpc":"2.0","result":[2]})"));

    // Failures given later come back as errors, a plain one as an internal error.
    first->sendLine(R"({"jsonrpc":"2.0","id":3,"method":"later"})");
    ASSERT_TRUE(waitForWaiting(1));
    answer(nullptr, std::make_exception_ptr(tavrel::api::ApiError(-32003, "not_supported", "not here")));
    first->sendLine(R"({"jsonrpc":"2.0","id":4,"method":"later"})");
    ASSERT_TRUE(waitForWaiting(1));
    answer(nullptr, std::make_exception_ptr(std::runtime_error("disk on fire")));
    EXPECT_EQ(
        *first->readMessage(),
        json::parse(
            R"({"error":{"code":-32003,"data":{"reason":"not_supported"},"message":"not here"},"id":3,"jsonrpc":"2.0"})"));
    EXPECT_EQ(
        *first->readMessage(),
        json::parse(
            R"({"error":{"code":-32603,"data":{"reason":"internal_error"},"message":"disk on fire"},"id":4,"jsonrpc":"2.0"})"));
    EXPECT_TRUE(log.contains("ERROR Request later failed: disk on fire"));

    // A request without id is carried out in turn but gets no answer.
    first->sendLine(R"({"jsonrpc":"2.0","method":"later"})");
    first->sendLine(R"({"jsonrpc":"2.0","id":5,"method":"now","params":5})");
    ASSERT_TRUE(waitForWaiting(1));
    answer(json::object());
    EXPECT_EQ(*first->readMessage(), json::parse(R"({"id":5,"jsonrpc":"2.0","result":5})"));
}

TEST_F(DeferredServer, AnAnswerForAClientThatHasGoneIsDropped) {
    {
        auto gone = client();
        gone->sendLine(R"({"jsonrpc":"2.0","id":1,"method":"later"})");
        ASSERT_TRUE(waitForWaiting(1));
    }
    answer({{"late", true}});
    // The session notices its client is gone and ends; the server serves on.
    for (int i = 0; i < 500 && sessionCount() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sessionCount(), 0u);
    EXPECT_TRUE(log.contains("Client 1 disconnected"));
    auto next = client();
    EXPECT_EQ(next->result("now", 7), 7);

    // An answer that comes after the server has stopped goes nowhere.
    next->sendLine(R"({"jsonrpc":"2.0","id":2,"method":"later"})");
    ASSERT_TRUE(waitForWaiting(1));
    onLoop([this] {
        server.stop();
        return 0;
    });
    answer({{"late", true}});
    EXPECT_TRUE(next->waitClosed());
}

namespace {

// Allocations of at least this size fail while failBigAllocations is set: the
// way an answer that cannot be built (out of memory) is made to happen here.
constexpr std::size_t kBigAllocation = 1 << 20;
std::atomic<bool> failBigAllocations{false};

}  // namespace

// Both sides of the pair below use malloc and free; the compiler cannot tell
// once it sees the replacement inlined into the standard allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (failBigAllocations.load(std::memory_order_relaxed) && size >= kBigAllocation) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
namespace {

// Blocks of at least kBigAllocation freed on the loop and elsewhere, counted
// while countBigFrees is set.
std::atomic<bool> countBigFrees{false};
std::thread::id loopThread;
std::atomic<int> bigFreesOnLoop{0};
std::atomic<int> bigFreesElsewhere{0};

void noteFree(std::size_t size) {
    if (!countBigFrees.load(std::memory_order_acquire) || size < kBigAllocation) return;
    ++(std::this_thread::get_id() == loopThread ? bigFreesOnLoop : bigFreesElsewhere);
}

}  // namespace

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t size) noexcept {
    noteFree(size);
    std::free(p);
}

TEST_F(DeferredServer, AnAnswerFromAnotherThreadIsEncodedThereAndWrittenInTurn) {
    auto first = client();
    first->sendRaw(R"({"jsonrpc":"2.0","id":"a","method":"later"})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":"b","method":"now","params":[2]})"
                   "\n");
    ASSERT_TRUE(waitForWaiting(1));
    auto respond = onLoop([this] {
        auto taken = std::move(waiting.front());
        waiting.clear();
        return taken;
    });

    // The loop is held while another thread answers: that thread builds the
    // line and does not wait for the loop.
    std::promise<void> release;
    auto held = release.get_future().share();
    std::promise<void> holding;
    asio::post(io, [&holding, held] {
        holding.set_value();
        held.wait();
    });
    holding.get_future().wait();
    const std::string big(3 << 20, 'x');
    std::thread([&respond, &big] {
        respond.fromAnyThread({{"big", big}}, nullptr);
        // Only once: a second answer is ignored.
        respond.fromAnyThread({{"again", true}}, nullptr);
    }).join();
    EXPECT_FALSE(first->readLine(100ms)) << "written by the loop only";
    release.set_value();

    const auto one = first->readMessage();
    const auto two = first->readMessage();
    ASSERT_TRUE(one && two);
    EXPECT_EQ((*one)["id"], "a");
    EXPECT_EQ((*one)["result"]["big"].get<std::string>().size(), big.size());
    EXPECT_EQ(*two, json::parse(R"({"id":"b","jsonrpc":"2.0","result":[2]})"));
    EXPECT_FALSE(first->readLine(100ms)) << "one answer per request";
}

TEST_F(DeferredServer, AnAnswerThatCannotBeBuiltIsAnInternalErrorAndTheSessionGoesOn) {
    auto first = client();
    const std::string big(2 * kBigAllocation, 'x');
    struct Case {
        const char* id;
        bool fromAnotherThread;
    };
    for (const Case& c : {Case{"loop", false}, Case{"thread", true}}) {
        SCOPED_TRACE(c.id);
        first->sendLine(json{{"jsonrpc", "2.0"}, {"id", c.id}, {"method", "later"}}.dump());
        ASSERT_TRUE(waitForWaiting(1));
        auto respond = onLoop([this] {
            auto taken = std::move(waiting.front());
            waiting.clear();
            return taken;
        });
        // The result is there; encoding it into a line fails.
        json result = {{"big", big}};
        if (c.fromAnotherThread) {
            std::thread([&] {
                failBigAllocations = true;
                respond.fromAnyThread(std::move(result), nullptr);
                failBigAllocations = false;
            }).join();
        } else {
            onLoop([&] {
                failBigAllocations = true;
                respond(std::move(result), nullptr);
                failBigAllocations = false;
                return 0;
            });
        }
        const auto error = first->readMessage();
        ASSERT_TRUE(error);
        EXPECT_EQ((*error)["id"], c.id);
        EXPECT_EQ((*error)["error"]["code"], -32603);
        // And the client is read and answered as before.
        EXPECT_EQ(first->result("now", {{"after", c.id}}), (json{{"after", c.id}}));
    }
    EXPECT_TRUE(log.contains("ERROR Answering request later failed: std::bad_alloc"));
}

TEST_F(DeferredServer, TheQueueOfADroppedClientIsFreedOffTheLoop) {
    auto stalled = client();
    loopThread = loop.get_id();
    countBigFrees.store(true, std::memory_order_release);
    // Notifications of about 1 MiB each until the client that never reads is dropped.
    int sent = 0;
    while (sessionCount() == 1 && sent < 64) {
        onLoop([this] {
            server.notify("big", json{{"text", std::string(kBigAllocation, 'n')}});
            return 0;
        });
        ++sent;
    }
    ASSERT_EQ(sessionCount(), 0u);
    EXPECT_TRUE(log.contains("Client 1 is not reading its messages; disconnecting"));
    // Its 16 MiB queue goes on another thread, not on the loop.
    for (int i = 0; i < 500 && bigFreesElsewhere < 8; ++i) std::this_thread::sleep_for(10ms);
    countBigFrees = false;
    EXPECT_GE(bigFreesElsewhere.load(), 8) << bigFreesOnLoop << " freed on the loop, " << sent << " sent";
    stalled->close();
    // The server serves on.
    EXPECT_EQ(client()->result("now", 1), 1);
}

TEST_F(DeferredServer, TheQueueOfAClientThatLeavesIsFreedOffTheLoop) {
    auto leaving = client();
    // A few MiB queued, well under what a client may hold, then the client goes.
    onLoop([this] {
        for (int i = 0; i < 4; ++i) server.notify("big", json{{"text", std::string(kBigAllocation, 'n')}});
        return 0;
    });
    ASSERT_GT(queuedBytes(), 3 * kBigAllocation);
    loopThread = loop.get_id();
    bigFreesOnLoop = 0;
    bigFreesElsewhere = 0;
    countBigFrees.store(true, std::memory_order_release);
    leaving->close();
    for (int i = 0; i < 500 && (sessionCount() != 0 || bigFreesElsewhere < 4); ++i) std::this_thread::sleep_for(10ms);
    countBigFrees = false;
    EXPECT_EQ(sessionCount(), 0u);
    EXPECT_EQ(queuedBytes(), 0u);
    // Handed to the thread that frees it and gives the memory back.
    EXPECT_GE(bigFreesElsewhere.load(), 4) << bigFreesOnLoop << " freed on the loop";
    EXPECT_EQ(client()->result("now", 1), 1);
}

namespace {

class TwoClientsAtMost : public DeferredServer {
protected:
    TwoClientsAtMost() : DeferredServer({.maxClients = 2}) {}
};

}  // namespace

TEST_F(TwoClientsAtMost, ClientsPastTheBoundAreTurnedAwayAtOnce) {
    const std::string warning = "WARN  Client limit reached (2 connected); refusing new clients until one leaves\n";
    const auto turnedAway = [this] {
        tavtest::RpcClient refused;
        if (!refused.connect(socket)) return false;
        // Closed before any hello.
        return refused.waitClosed() && !refused.readLine(0ms);
    };
    auto first = client();
    auto second = client();
    EXPECT_TRUE(turnedAway());
    EXPECT_TRUE(turnedAway());
    EXPECT_EQ(log.count(warning), 1u) << "once per spell of refusals";
    EXPECT_EQ(sessionCount(), 2u);
    EXPECT_EQ(first->result("now", 1), 1);

    // Once one has left, the next is served; a new spell is logged again.
    second->close();
    for (int i = 0; i < 500 && sessionCount() != 1; ++i) std::this_thread::sleep_for(10ms);
    auto third = client();
    EXPECT_EQ(third->result("now", 3), 3);
    EXPECT_TRUE(turnedAway());
    EXPECT_EQ(log.count(warning), 2u);
}

namespace {

class FourMiBForAll : public DeferredServer {
protected:
    FourMiBForAll() : DeferredServer({.maxQueuedBytesTotal = 4 << 20}) {}
};

}  // namespace

TEST_F(FourMiBForAll, TheClientWithTheMostQueuedGoesWhenAllTogetherHaveTooMuch) {
    // Lines of about 1 MB, far more than a socket holds: none is written whole
    // while its client does not read.
    const std::string big(1000000, 'x');
    const auto echo = [&big](tavtest::RpcClient& c, int id) {
        return c.sendLine(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "now"}, {"params", big}}.dump());
    };
    const auto later = [](tavtest::RpcClient& c, int id) {
        return c.sendLine(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "later"}}.dump());
    };
    auto most = client();
    auto fewer = client();
    for (int id = 1; id <= 3; ++id) ASSERT_TRUE(echo(*most, id));
    ASSERT_TRUE(later(*most, 4));
    ASSERT_TRUE(waitForWaiting(1));  // the three answers before it are queued
    ASSERT_TRUE(echo(*fewer, 1));
    ASSERT_TRUE(later(*fewer, 2));
    ASSERT_TRUE(waitForWaiting(2));
    EXPECT_GT(queuedBytes(), 4000000u);

    // One more line for everyone is past the bound: the one with 3 MB queued goes.
    onLoop([&] {
        server.notify("big", big);
        return 0;
    });
    EXPECT_TRUE(most->waitClosed());
    EXPECT_TRUE(log.contains("WARN  Client 1 is not reading its messages; disconnecting\n")) << log.str();
    EXPECT_FALSE(log.contains("Client 2 is not reading"));

    // The other keeps all it was sent.
    const auto one = fewer->readMessage();
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)["id"], 1);
    const auto note = fewer->readMessage();
    ASSERT_TRUE(note);
    EXPECT_EQ((*note)["params"], big);
    onLoop([this] {
        waiting.erase(waiting.begin());  // the request of the client that went
        return 0;
    });
    answer("done");
    EXPECT_EQ(*fewer->readMessage(), json::parse(R"({"id":2,"jsonrpc":"2.0","result":"done"})"));
    // Everything written or dropped: nothing is counted twice or left over.
    EXPECT_EQ(queuedBytes(), 0u);
    EXPECT_EQ(fewer->result("now", big), big);
}

namespace {

// Bytes read straight off the client's socket, past its line reader; false when the
// stream ends or nothing comes for a while.
bool readRaw(tavtest::RpcClient& c, std::size_t count, std::string& into) {
    std::vector<char> chunk(65536);
    while (count > 0) {
        pollfd ready{c.fd(), POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1) return false;
        const ssize_t n = ::recv(c.fd(), chunk.data(), std::min(count, chunk.size()), 0);
        if (n <= 0) return false;
        into.append(chunk.data(), static_cast<std::size_t>(n));
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

TEST_F(FourMiBForAll, ThoseWithTheMostNotYetSentGoNeverOneForTheAnswerInHand) {
    // Lines of about 1 MB, far more than a socket holds.
    constexpr std::size_t kStuckLine = 900000;
    constexpr std::size_t kSlowLine = 1000000;
    constexpr std::size_t kSlowRead = 600000;
    struct Case {
        const char* what;
        int stuck;          // clients that asked for a 900 KB echo each and read nothing of it
        bool slow;          // one that reads 600 KB of its 1 MB echo, then waits
        std::size_t asked;  // the answer then given to a client with nothing queued
        int stuckGo;        // how many of the stuck clients are dropped for it
        bool answered;      // whether the asker gets it (or is dropped)
    };
    const Case cases[] = {
        {"an answer larger than what any other holds", 4, false, 1000000, 1, true},
        {"one half way through its answer counts by what it has not read", 3, true, kStuckLine, 1, true},
        {"an answer larger than all may hold together", 2, false, 5000000, 2, true},
        // Its own bound still holds.
        {"an answer larger than its client may hold", 1, false, 17 << 20, 0, false},
    };
    const auto waitOnLoop = [this](auto condition) {
        for (int i = 0; i < 500; ++i) {
            if (onLoop(condition)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    const auto echo = [](std::size_t size, char fill) {
        return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "now"}, {"params", std::string(size, fill)}}.dump();
    };
    const auto forTests = [this] { return tavrel::api::ApiServer::ForTests{server}; };
    std::uint32_t clients = 0;  // the number the server gave the last one
    const auto connect = [&] {
        ++clients;
        return client();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<tavtest::RpcClient>> stuck;
        for (int i = 0; i < c.stuck; ++i) {
            stuck.push_back(connect());
            ASSERT_TRUE(stuck.back()->sendLine(echo(kStuckLine, 's')));
        }
        const std::uint64_t held = c.stuck * kStuckLine + (c.slow ? kSlowLine : 0);
        std::unique_ptr<tavtest::RpcClient> slow;
        std::string slowRead;
        if (c.slow) {
            slow = connect();
            const std::uint32_t id = clients;
            ASSERT_TRUE(slow->sendLine(echo(kSlowLine, 'w')));
            ASSERT_TRUE(waitOnLoop([&] { return forTests().queuedBytes() >= held; }));
            ASSERT_TRUE(readRaw(*slow, kSlowRead, slowRead));
            // The server has seen those bytes go.
            ASSERT_TRUE(waitOnLoop([&] { return forTests().unwrittenBytes(id) <= kSlowLine + 100 - kSlowRead; }));
        }
        ASSERT_TRUE(waitOnLoop([&] { return forTests().queuedBytes() >= held; }));
        ASSERT_GT(held + c.asked, 4u << 20) << "past the bound for all";

        auto asker = connect();
        asker->sendLine(R"({"jsonrpc":"2.0","id":2,"method":"later"})");
        ASSERT_TRUE(waitForWaiting(1));
        const std::size_t droppedBefore = log.count("is not reading its messages");
        answer(std::string(c.asked, 'a'));
        EXPECT_EQ(log.count("is not reading its messages") - droppedBefore, c.stuckGo + (c.answered ? 0 : 1))
            << log.str();

        if (c.answered) {
            const auto reply = asker->readMessage(10s);
            EXPECT_TRUE(reply) << "the asker was dropped";
            if (reply) {
                EXPECT_EQ((*reply)["result"].get<std::string>().size(), c.asked);
            }
        } else {
            EXPECT_TRUE(asker->waitClosed());
        }
        if (slow) {
            const std::string expected =
                json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", std::string(kSlowLine, 'w')}}.dump() + "\n";
            EXPECT_TRUE(readRaw(*slow, expected.size() - slowRead.size(), slowRead) && slowRead == expected)
                << "the slow reader was dropped";
        }
        // Nobody else went.
        EXPECT_EQ(sessionCount(), c.stuck - c.stuckGo + (c.slow ? 1 : 0) + (c.answered ? 1 : 0));

        stuck.clear();
        slow.reset();
        asker.reset();
        ASSERT_TRUE(waitOnLoop([&] { return forTests().sessionCount() == 0; }));
        // Everything written or dropped: nothing is counted twice or left over.
        EXPECT_EQ(queuedBytes(), 0u);
    }
}
