// The history's request methods as a client meets them, called through the
// service's method table on a real history file.
#include "store/StoreFixture.h"

#include "api/ApiError.h"
#include "dock/DockManager.h"
#include "service/Methods.h"

#include <asio.hpp>
#include <functional>
#include <future>
#include <thread>

using namespace storetest;

namespace {

// Builds on the StoreTest base for the history file and the open-store helpers, and adds a dock
// manager that knows one dock, "A", so requests naming "A" find a dock while "Z" is unknown.
class HistoryRequests : public StoreTest {
protected:
    // The dock manager needs an io_context; no test in this file runs it.
    asio::io_context io;
    // Its notification callback drops every message, so the dock update in SetUp needs no
    // listener.
    tavrel::DockManager docks{io, {[](const std::string&, const json&) {}, nullptr, {}, {}}};
    // The service's own method table, so requests go through the same dispatch the service uses.
    tavrel::MethodTable methods = tavrel::methodTable();

    // Only "A" is registered, which is why every refusal below naming "Z" is -32001.
    void SetUp() override {
        tavrel::usb::Dock dock;
        dock.id = "A";
        dock.product = "Casklet 16";
        docks.update({dock});
    }

    // The method's answer as the service gives it, through the request's Respond
    // at once or later from the history's thread, waited for. A refusal is thrown.
    json call(tavrel::store::Store& store, const std::string& method, const json& params) {
        // The method may call respond inside answerRequest or later from the history's thread, so
        // the wait has to cover both before the result is returned or the failure rethrown.
        return waitFor([&](tavrel::api::Respond respond) {
            tavrel::answerRequest(methods, docks, store, method, params, std::move(respond));
        });
    }

    // The line the client reads, with the thread the answer came on.
    json answerLine(tavrel::store::Store& store, const std::string& method, const json& params,
                    std::thread::id* answeredOn = nullptr) {
        // The answer can arrive on another thread; the promise hands the line over and the get()
        // below blocks until it does.
        std::promise<std::string> line;
        // Id 7 is the id every expected error line below carries.
        tavrel::api::Request request{7, true, method, params};
        // Captures request and line by reference, which holds because answerLine does not return
        // before the promise is fulfilled.
        tavrel::api::Respond respond = [&](json result, std::exception_ptr failure) {
            if (answeredOn != nullptr) *answeredOn = std::this_thread::get_id();
            // If api::answer gives no line, the empty string makes json::parse below throw,
            // failing the test instead of comparing nothing.
            line.set_value(tavrel::api::answer(request, std::move(result), failure).value_or(""));
        };
        tavrel::answerRequest(methods, docks, store, request.method, request.params, respond);
        // Blocks until the respond above has run, on whichever thread it was called.
        return json::parse(line.get_future().get());
    }

    // {code, message} of the refusal, or the result when there was none.
    json refusal(tavrel::store::Store& store, const std::string& method, const json& params) {
        try {
            return call(store, method, params);
        } catch (const tavrel::api::ApiError& e) {
            // The braced pair builds a two-element JSON array, e.g. [-32001, "No dock with id Z"],
            // matching the expected values the tests compare with.
            return {e.code, e.what()};
        }
    }
};

}  // namespace

// 2100 statuses five minutes apart check the default page of 60 and the clamp of limit to 1..2000.
TEST_F(HistoryRequests, HistoryLimitsAndRefusals) {
    auto store = openStore();
    // 2100 rows is more than the 2000 cap, so a capped page can be told apart from the whole
    // history.
    for (int i = 0; i < 2100; ++i) {
        store->addStatus("A", {});
        clock->advance(300s);
    }
    struct Case {
        const char* params;
        std::size_t samples;
    };
    // 0 and -5 clamp up to 1 and 10000 down to 2000; 2.5 and "7" are not integers and fall back to
    // 60. 4294967297 is 2^32+1, which would become 1 if cut to 32 bits; it gives 2000, so the
    // whole value is clamped.
    const Case cases[] = {
        {R"({"dockId":"A"})", 60},
        {R"({"dockId":"A","limit":0})", 1},
        {R"({"dockId":"A","limit":-5})", 1},
        {R"({"dockId":"A","limit":1})", 1},
        {R"({"dockId":"A","limit":10000})", 2000},
        {R"({"dockId":"A","limit":2.5})", 60},
        {R"({"dockId":"A","limit":"7"})", 60},
        {R"({"dockId":"A","limit":4294967297})", 2000},
    };
    for (const auto& c : cases) {
        const json result = call(*store, "dock.history", json::parse(c.params));
        // 300 matches the 300 s the clock was advanced between statuses.
        EXPECT_EQ(result["environment"]["intervalSeconds"], 300) << c.params;
        EXPECT_EQ(result["environment"]["samples"].size(), c.samples) << c.params;
    }
    // An unknown dock is refused before the history is consulted.
    EXPECT_EQ(refusal(*store, "dock.history", {{"dockId", "Z"}}), (json{-32001, "No dock with id Z"}));
    EXPECT_EQ(refusal(*store, "dock.history", {{"limit", 5}}),
              (json{-32602, "dock.history requires a string parameter dockId"}));

    // Never opened: an unknown dock is still -32001, checked first, while the known dock "A" gets
    // -32003.
    tavrel::store::Store closed(options(), clocks());
    EXPECT_EQ(refusal(closed, "dock.history", {{"dockId", "Z"}}), (json{-32001, "No dock with id Z"}));
    EXPECT_EQ(refusal(closed, "dock.history", {{"dockId", "A"}}), (json{-32003, "Dock A does not support this yet"}));
}

// 30 statuses with ports 3 and 4 each make 60 port rows, so an unfiltered request returns all 60.
TEST_F(HistoryRequests, SamplesByPortAndLimit) {
    auto store = openStore();
    for (int i = 0; i < 30; ++i) {
        store->addStatus("A", statusOf({portIn(3, "s" + std::to_string(i)), portIn(4, "s" + std::to_string(i))}));
    }
    struct Case {
        const char* params;
        std::size_t samples;
    };
    // "3" and 3.0 are not integers and apply no port filter (60). 4294967299 is 2^32+3 and
    // -4294967293 is -2^32+3, both 3 if cut to 32 bits, and 2^64-1 is out of range; each finds 0,
    // so no value wraps onto port 3. Unlike dock.history, the unknown dock "Z" is answered with no
    // samples, not refused.
    const Case cases[] = {
        {R"({"dockId":"A"})", 60},
        {R"({"dockId":"A","port":3})", 30},
        {R"({"dockId":"A","port":3,"limit":4})", 4},
        {R"({"dockId":"A","port":"3"})", 60},
        {R"({"dockId":"A","port":3.0})", 60},
        {R"({"dockId":"A","port":4294967299})", 0},
        {R"({"dockId":"A","port":-4294967293})", 0},
        {R"({"dockId":"A","port":18446744073709551615})", 0},
        {R"({"dockId":"A","port":9})", 0},
        {R"({"dockId":"A","limit":0})", 1},
        {R"({"dockId":"Z"})", 0},
    };
    for (const auto& c : cases) {
        const json result = call(*store, "dock.samples", json::parse(c.params));
        EXPECT_EQ(result["samples"].size(), c.samples) << c.params;
    }
    const json port3 = call(*store, "dock.samples", {{"dockId", "A"}, {"port", 3}});
    // The filter keeps only port 3, not merely 30 rows of any port.
    for (const auto& sample : port3["samples"]) EXPECT_EQ(sample["port"], 3);
    EXPECT_EQ(refusal(*store, "dock.samples", {{"dockId", 3}}),
              (json{-32602, "dock.samples requires a string parameter dockId"}));

    // An unopened store answers dock.samples with an empty list rather than a refusal.
    tavrel::store::Store closed(options(), clocks());
    EXPECT_EQ(call(closed, "dock.samples", {{"dockId", "A"}}), json::parse(R"({"samples":[]})"));
}

// 600 events check the pending page of 500, how a cursor marks rows, and the stats that follow.
TEST_F(HistoryRequests, PendingAcknowledgeAndStats) {
    auto store = openStore();
    for (int i = 0; i < 600; ++i) store->addEvent("A", {});
    // null, [], {} and a string limit all fall back to the page of 500.
    for (const char* params : {"null", "[]", R"({})", R"({"limit":"9"})"})
        EXPECT_EQ(call(*store, "history.pending", json::parse(params))["events"].size(), 500u) << params;
    EXPECT_EQ(call(*store, "history.pending", {{"limit", 0}})["events"].size(), 1u);
    EXPECT_EQ(call(*store, "history.pending", {{"limit", 10000}})["events"].size(), 600u);

    // The cursor must be an object and each member a number; any bad member refuses the whole
    // request.
    const std::pair<const char*, const char*> refused[] = {
        {"null", "history.acknowledge requires a parameter cursor"},
        {R"({})", "history.acknowledge requires a parameter cursor"},
        {R"({"cursor":[1]})", "history.acknowledge requires a parameter cursor"},
        {R"({"cursor":5})", "history.acknowledge requires a parameter cursor"},
        {R"({"cursor":null})", "history.acknowledge requires a parameter cursor"},
        // A member that is no row id names itself, and nothing is marked.
        {R"({"cursor":{"events":"9"}})", "history.acknowledge requires a number in cursor member events"},
        {R"({"cursor":{"events":9,"portSamples":true}})",
         "history.acknowledge requires a number in cursor member portSamples"},
        {R"({"cursor":{"boardSamples":[1]}})", "history.acknowledge requires a number in cursor member boardSamples"},
        {R"({"cursor":{"events":{}}})", "history.acknowledge requires a number in cursor member events"},
    };
    for (const auto& [params, message] : refused)
        EXPECT_EQ(refusal(*store, "history.acknowledge", json::parse(params)), (json{-32602, message})) << params;
    // Still 500 after all the refusals: had one marked, e.g., 9 rows, the page would start at row
    // 10 and its cursor would read 509.
    EXPECT_EQ(call(*store, "history.pending", json::object())["cursor"]["events"], 500);
    // Marks rows up to 550, leaving 551..600 pending: the next page ends at 600 and stats count 50
    // pending.
    EXPECT_EQ(call(*store, "history.acknowledge", json::parse(R"({"cursor":{"events":550}})")), json::object());
    EXPECT_EQ(call(*store, "history.pending", json::object())["cursor"]["events"], 600);

    const json stats = call(*store, "history.stats", nullptr);
    EXPECT_EQ(stats["events"]["rows"], 600);
    EXPECT_EQ(stats["events"]["pending"], 50);

    // Without an open file, pending gives empty lists and an empty cursor, acknowledge answers {},
    // and stats report open false.
    tavrel::store::Store closed(options(), clocks());
    EXPECT_EQ(call(closed, "history.pending", {{"limit", 3}}),
              json::parse(R"({"events":[],"portSamples":[],"boardSamples":[],"cursor":{}})"));
    EXPECT_EQ(call(closed, "history.acknowledge", {{"cursor", {{"events", 3}}}}), json::object());
    EXPECT_EQ(call(closed, "history.stats", json::object())["open"], false);
}

// A stored event does not make dock.events answerable; dock A is refused with -32002 and the
// unknown dock "Z" with -32001.
TEST_F(HistoryRequests, EventsNeedASession) {
    auto store = openStore();
    store->addEvent("A", eventOf("attach"));
    // Without a console session the dock has no events to give, stored or not.
    EXPECT_EQ(refusal(*store, "dock.events", {{"dockId", "A"}}),
              (json{-32002, "The control port of dock A is not open"}));
    EXPECT_EQ(refusal(*store, "dock.events", {{"dockId", "Z"}}), (json{-32001, "No dock with id Z"}));
}

// A second connection holds the write lock, so marking fails with the database locked.
TEST_F(HistoryRequests, AnAcknowledgementThatCannotMarkIsAnsweredAsAFailure) {
    auto store = openStore();
    for (int i = 0; i < 3; ++i) store->addEvent("A", {});
    // Writes the queued events into the file before the other connection takes its lock.
    store->flush();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, so the acknowledgement's write meets a locked
    // database.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    // Answered later, as the API server asks it.
    std::thread::id answeredOn;
    const json answer = answerLine(*store, "history.acknowledge", {{"cursor", {{"events", 3}}}}, &answeredOn);
    // The answer comes from another thread, showing the method kept respond and answered later.
    EXPECT_NE(answeredOn, std::this_thread::get_id()) << "the method keeps the answer for later";
    EXPECT_EQ(answer,
              json::parse(R"({"error":{"code":-32603,"data":{"reason":"internal_error"},)"
                          R"("message":"marking rows as uploaded: database is locked"},"id":7,"jsonrpc":"2.0"})"));
    // Releases the lock; the count below then shows the failed acknowledgement marked no row.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(rows("SELECT count(*) FROM events WHERE uploaded = 1"), json::parse("[[0]]"));
}

// Each case takes the file away in a different way after rows exist, and the acknowledgement must
// then fail instead of silently succeeding.
TEST_F(HistoryRequests, AnAcknowledgementAfterTheFileWentIsAFailure) {
    const auto other = dir / "other.sqlite";
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"replaced",
         [&] {
             execSql(other, "CREATE TABLE t (x INTEGER)");
             std::filesystem::rename(other, file);
         }},
        {"removed", [&] { std::filesystem::remove(file); }},
        {"its folder removed", [&] { std::filesystem::remove_all(file.parent_path()); }},
    };
    for (const auto& [what, takeAway] : cases) {
        // Starts each case from a fresh file, since the previous case replaced or deleted it.
        std::filesystem::remove_all(file.parent_path());
        auto store = openStore();
        for (int i = 0; i < 3; ++i) store->addEvent("A", {});
        // The cursor is taken while the file exists, so the acknowledgement names rows that were
        // really there.
        const json cursor = call(*store, "history.pending", json::object())["cursor"];
        ASSERT_EQ(cursor["events"], 3) << what;
        takeAway();
        // Seen without another write to find it.
        EXPECT_TRUE(waitUntilClosed(*store)) << what;
        EXPECT_EQ(answerLine(*store, "history.acknowledge", {{"cursor", cursor}}),
                  json::parse(R"({"error":{"code":-32603,"data":{"reason":"internal_error"},)"
                              R"("message":"marking rows as uploaded: the history file is unavailable"},)"
                              R"("id":7,"jsonrpc":"2.0"})"))
            << what;
    }
    // Without history there is nothing to mark, and nothing was given to mark.
    tavrel::store::Store off(options(), clocks());
    // A store that was never opened treats acknowledge as nothing to do and answers {}.
    EXPECT_EQ(call(off, "history.acknowledge", {{"cursor", {{"events", 3}}}}), json::object());
}
