// History requests refused while the store's queue is full: an expected
// condition under load, answered as before and logged once per burst.
#include "store/StoreFixture.h"

#include "api/JsonRpc.h"
#include "dock/DockManager.h"
#include "service/Methods.h"
#include "store/Worker.h"
#include "support/CapturedLog.h"

#include <asio.hpp>
#include <future>

using namespace storetest;

TEST_F(StoreTest, RequestsRefusedWhileTheHistoryIsBusyAreOneWarningPerBurst) {
    tavtest::CapturedLog log;
    asio::io_context io;
    tavrel::DockManager docks{io, {[](const std::string&, const json&) {}, nullptr, {}, {}}};
    const tavrel::MethodTable methods = tavrel::methodTable();
    auto store = openStore(0);
    store->flush();

    // Answers as the API server would send them, by request id.
    std::mutex mutex;
    std::map<int, std::string> lines;
    auto ask = [&](int id) {
        tavrel::api::Request request{id, true, "history.stats", json::object()};
        tavrel::api::Respond respond = [&, request](json result, std::exception_ptr failure) {
            auto line = tavrel::api::answer(request, std::move(result), failure).value_or("");
            std::lock_guard<std::mutex> lock(mutex);
            lines[request.id.get<int>()] = line;
        };
        tavrel::answerRequest(methods, docks, *store, request.method, request.params, std::move(respond));
    };

    // The store's thread held inside a query's completion while the queue fills.
    auto release = holdStoreThread(*store);
    const int over = 25;
    const int asked = static_cast<int>(tavrel::store::Worker::kMaxQueued) + over;
    for (int id = 0; id < asked; ++id) ask(id);
    release.set_value();
    store->flush();
    ask(asked);
    store->flush();

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(asked + 1));
    int refused = 0;
    for (const auto& [id, line] : lines) {
        const json answer = json::parse(line);
        if (answer.contains("result")) continue;
        ++refused;
        EXPECT_EQ(answer["error"]["code"], -32603) << line;
        EXPECT_EQ(answer["error"]["message"], "the history is busy; try again later") << line;
    }
    EXPECT_EQ(refused, over);
    EXPECT_EQ(log.count("History: too many requests waiting; refusing requests until it catches up"), 1u) << log.str();
    EXPECT_EQ(log.count("History: caught up; " + std::to_string(over) + " requests were refused"), 1u) << log.str();
    EXPECT_FALSE(log.contains("ERROR")) << log.str();
}
