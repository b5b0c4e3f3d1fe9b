// Every request is answered once through its Respond, whatever its method does:
// answers at once, keeps the answer for later, or throws on either road.
#include "api/ApiError.h"
#include "api/JsonRpc.h"
#include "dock/DockManager.h"
#include "service/Methods.h"
#include "store/Store.h"
#include "support/CapturedLog.h"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using nlohmann::json;

namespace {

struct Case {
    const char* what;
    tavrel::MethodHandler method;
    const char* answer;  // the one line the client gets
};

}  // namespace

TEST(RequestMethods, EveryRequestIsAnsweredOnceWhateverItsMethodDoes) {
    tavtest::CapturedLog log;
    asio::io_context io;
    tavrel::store::Store store{tavrel::store::Options{}};
    tavrel::DockManager docks{io, {[](const std::string&, const json&) {}, nullptr, {}, {}}};
    // The copy a method keeps to answer later, answered once the method has returned.
    tavrel::api::Respond kept;

    const Case cases[] = {
        {"keeps its answer, then fails",
         [&](tavrel::MethodContext& context, const json&) {
             kept = context.respond;
             throw std::runtime_error("the registry moved");
         },
         R"({"error":{"code":-32603,"data":{"reason":"internal_error"},"message":"the registry moved"},"id":1,"jsonrpc":"2.0"})"},
        {"keeps its answer, then refuses",
         [&](tavrel::MethodContext& context, const json&) {
             kept = context.respond;
             throw tavrel::api::ApiError(tavrel::api::kBusy, "busy", "Dock A is busy with another operation");
         },
         R"({"error":{"code":-32004,"data":{"reason":"busy"},"message":"Dock A is busy with another operation"},"id":1,"jsonrpc":"2.0"})"},
        {"answers, then fails",
         [&](tavrel::MethodContext& context, const json&) {
             kept = context.respond;
             context.answer({{"first", true}});
             throw std::runtime_error("after the answer");
         },
         R"({"id":1,"jsonrpc":"2.0","result":{"first":true}})"},
        {"keeps its answer and gives it later",
         [&](tavrel::MethodContext& context, const json&) { kept = context.respond; },
         R"({"id":1,"jsonrpc":"2.0","result":{"late":true}})"},
    };
    for (const auto& c : cases) {
        const tavrel::MethodTable methods{{"m", c.method}};
        const tavrel::api::Request request{1, true, "m", json::object()};
        std::vector<std::string> lines;
        tavrel::answerRequest(
            methods, docks, store, request.method, request.params, [&](json result, std::exception_ptr failure) {
                lines.push_back(tavrel::api::answer(request, std::move(result), failure).value_or(""));
            });
        // The answer a method kept, given after the request was answered, is dropped.
        kept({{"late", true}}, nullptr);
        kept.fromAnyThread({{"later", true}}, nullptr);
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(json::parse(lines[0]), json::parse(c.answer)) << c.what;
    }
    EXPECT_TRUE(log.contains("ERROR Request m failed: the registry moved\n")) << log.str();
    EXPECT_FALSE(log.contains("after the answer")) << log.str();
}
