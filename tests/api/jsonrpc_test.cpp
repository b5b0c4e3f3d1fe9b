#include "api/JsonRpc.h"
#include "support/CapturedLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using tavrel::api::ApiError;
using nlohmann::json;

namespace {

// Stands in for the dispatcher: "echo" returns its params, "fail" throws an API
// error, "boom" a plain exception; anything else is unknown.
json fakeHandler(const std::string& method, const json& params) {
    if (method == "echo") return params;
    if (method == "fail") throw ApiError(-32001, "dock_not_found", "No dock with id " + params.value("dockId", ""));
    if (method == "boom") throw std::runtime_error("disk on fire");
    throw ApiError(-32601, "method_not_found", "Unknown method " + method);
}

// One line as the API server takes it: read and checked, handed to the handler
// (which answers at once here), and answered; nothing for a notification.
std::optional<std::string> serve(const std::string& line) {
    auto read = tavrel::api::readRequest(line);
    if (auto* error = std::get_if<std::string>(&read)) return *error;
    const auto& request = std::get<tavrel::api::Request>(read);
    json result;
    std::exception_ptr failure;
    try {
        result = fakeHandler(request.method, request.params);
    } catch (...) {
        failure = std::current_exception();
    }
    return tavrel::api::answerSafely(request, std::move(result), failure);
}

struct Case {
    std::string line;
    std::string reply;  // empty: no reply at all
};

}  // namespace

TEST(JsonRpc, LinesToExactReplies) {
    const std::vector<Case> cases = {
        // Not JSON at all, or JSON with trailing text or comments.
        {"{",
         R"({"error":{"code":-32700,"data":{"reason":"parse_error"},"message":"Message is not valid JSON"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"echo"} x)",
         R"({"error":{"code":-32700,"data":{"reason":"parse_error"},"message":"Message is not valid JSON"},"id":null,"jsonrpc":"2.0"})"},
        {R"(/* c */ {"jsonrpc":"2.0","id":1,"method":"echo"})",
         R"({"error":{"code":-32700,"data":{"reason":"parse_error"},"message":"Message is not valid JSON"},"id":null,"jsonrpc":"2.0"})"},
        // A raw NUL byte, after the message or inside it, is no JSON either.
        {R"({"jsonrpc":"2.0","id":77,"method":"echo"})" + std::string("\0garbage", 8),
         R"({"error":{"code":-32700,"data":{"reason":"parse_error"},"message":"Message is not valid JSON"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":77,"method":"echo"})" + std::string(1, '\0'),
         R"({"error":{"code":-32700,"data":{"reason":"parse_error"},"message":"Message is not valid JSON"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"echo","params":"a)" + std::string(1, '\0') + R"(b"})",
         R"({"error":{"code":-32700,"data":{"reason":"parse_error"},"message":"Message is not valid JSON"},"id":null,"jsonrpc":"2.0"})"},
        // Valid JSON that is no request: answered even without an id.
        {"42",
         R"({"error":{"code":-32600,"data":{"reason":"invalid_request"},"message":"Expected a JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})"},
        {R"("text")",
         R"({"error":{"code":-32600,"data":{"reason":"invalid_request"},"message":"Expected a JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"echo"}])",
         R"({"error":{"code":-32600,"data":{"reason":"invalid_request"},"message":"Expected a JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":2,"id":5,"method":"echo"})",
         R"({"error":{"code":-32600,"data":{"reason":"invalid_request"},"message":"Expected a JSON-RPC 2.0 request"},"id":5,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0 ","id":"a","method":"echo"})",
         R"({"error":{"code":-32600,"data":{"reason":"invalid_request"},"message":"Expected a JSON-RPC 2.0 request"},"id":"a","jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":7})",
         R"({"error":{"code":-32600,"data":{"reason":"invalid_request"},"message":"Expected a JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})"},
        // Ids of every kind come back exactly.
        {R"({"jsonrpc":"2.0","id":7,"method":"echo","params":{"a":1}})",
         R"({"id":7,"jsonrpc":"2.0","result":{"a":1}})"},
        {R"({"jsonrpc":"2.0","id":"x-1","method":"echo","params":[1,2]})",
         R"({"id":"x-1","jsonrpc":"2.0","result":[1,2]})"},
        {R"({"jsonrpc":"2.0","id":null,"method":"echo","params":"s"})", R"({"id":null,"jsonrpc":"2.0","result":"s"})"},
        {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"echo"})", R"({"id":{"k":[1]},"jsonrpc":"2.0","result":{}})"},
        // Handler errors.
        {R"({"jsonrpc":"2.0","id":2,"method":"fail","params":{"dockId":"d1"}})",
         R"({"error":{"code":-32001,"data":{"reason":"dock_not_found"},"message":"No dock with id d1"},"id":2,"jsonrpc":"2.0"})"},
        // The message quotes what was sent whole, NUL and line ends included.
        {R"({"jsonrpc":"2.0","id":2,"method":"fail","params":{"dockId":"DK1\u0000x"}})",
         R"({"error":{"code":-32001,"data":{"reason":"dock_not_found"},"message":"No dock with id DK1\u0000x"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"fail","params":{"dockId":"a\n\u0001\u00e9"}})",
         "{\"error\":{\"code\":-32001,\"data\":{\"reason\":\"dock_not_found\"},\"message\":\"No dock with id "
         "a\\n\\u0001\xc3\xa9\"},\"id\":2,\"jsonrpc\":\"2.0\"}"},
        {R"({"jsonrpc":"2.0","id":3,"method":"boom"})",
         R"({"error":{"code":-32603,"data":{"reason":"internal_error"},"message":"disk on fire"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"Echo"})",
         R"({"error":{"code":-32601,"data":{"reason":"method_not_found"},"message":"Unknown method Echo"},"id":4,"jsonrpc":"2.0"})"},
        // Notifications from the client get nothing back, results and errors alike.
        {R"({"jsonrpc":"2.0","method":"echo"})", ""},
        {R"({"jsonrpc":"2.0","method":"nope"})", ""},
        {R"({"jsonrpc":"2.0","method":"boom"})", ""},
        // Non-ASCII is written raw.
        {R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"n":"Grüße \u00e9"}})",
         "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"n\":\"Gr\xc3\xbc\xc3\x9f"
         "e \xc3\xa9\"}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto reply = serve(c.line);
        if (c.reply.empty()) {
            EXPECT_FALSE(reply.has_value());
        } else {
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(*reply, c.reply + "\n");
        }
    }
}

TEST(JsonRpc, InternalErrorIsLogged) {
    tavtest::CapturedLog captured;
    serve(R"({"jsonrpc":"2.0","id":3,"method":"boom"})");
    EXPECT_NE(captured.str().find("ERROR Request boom failed: disk on fire\n"), std::string::npos) << captured.str();
}

TEST(JsonRpc, ApiErrorKeepsTheWholeMessage) {
    const ApiError error(-32001, "dock_not_found", std::string("No dock with id DK1\0x\n", 22));
    EXPECT_EQ(error.message(), std::string("No dock with id DK1\0x\n", 22));
    // Log lines get it whole too, in printable form.
    EXPECT_EQ(std::string(error.what()), "No dock with id DK1\\x00x\\n");
}

TEST(JsonRpc, RespondAnswersOnceBetweenAllItsCopies) {
    std::atomic<int> onLoop{0};
    std::atomic<int> anyThread{0};
    const tavrel::api::Respond respond([&](json, std::exception_ptr) { ++onLoop; },
                                       [&](json, std::exception_ptr) { ++anyThread; });
    const tavrel::api::Respond copy = respond;
    // Two threads answer at once through different copies, then the loop does too.
    std::thread first([&] { copy.fromAnyThread({{"a", 1}}, nullptr); });
    std::thread second([&] { respond.fromAnyThread(nullptr, std::make_exception_ptr(std::runtime_error("x"))); });
    first.join();
    second.join();
    respond({{"b", 2}}, nullptr);
    copy({{"c", 3}}, nullptr);
    EXPECT_EQ(onLoop + anyThread, 1);
    EXPECT_EQ(anyThread, 1);

    // A plain completion answers once too, on either road.
    int plain = 0;
    const tavrel::api::Respond other = [&](json, std::exception_ptr) { ++plain; };
    other.fromAnyThread(nullptr, nullptr);
    other(nullptr, nullptr);
    EXPECT_EQ(plain, 1);
}

TEST(JsonRpc, EncodingReplacesInvalidUtf8AndNonFiniteNumbers) {
    json value = {{"s", std::string("a\xff"
                                    "b")},
                  {"f", 480.0},
                  {"n", std::nan("")}};
    EXPECT_EQ(tavrel::api::encodeLine(value),
              "{\"f\":480.0,\"n\":null,\"s\":\"a\xef\xbf\xbd"
              "b\"}\n");
}

TEST(JsonRpc, DeepNestingIsRefusedWithoutCrashing) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string parseError =
        R"({"error":{"code":-32700,"data":{"reason":"parse_error"},"message":"Message is not valid JSON"},"id":null,"jsonrpc":"2.0"})"
        "\n";
    // Deep enough to overflow the stack once copied or written; the lines stay under 1 MiB.
    const std::string deep = nested(150000);
    const std::vector<std::string> refused = {
        R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"echo"})",
        R"({"jsonrpc":"2.0","id":1,"method":"echo","params":)" + deep + "}",
        R"({"jsonrpc":"2.0","method":"echo","params":)" + deep + "}",
        R"({"jsonrpc":"1.0","id":)" + deep + "}",
        std::string(150000, '{'),
        // One level past the limit: the outer object plus 512 arrays.
        R"({"jsonrpc":"2.0","id":1,"method":"echo","params":)" + nested(512) + "}",
    };
    for (const auto& line : refused) {
        SCOPED_TRACE(line.substr(0, 60));
        auto reply = serve(line);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, parseError);
    }

    // At the limit, and brackets inside strings (escaped quotes too), are no nesting.
    const std::string atLimit = nested(511);
    auto reply = serve(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":)" + atLimit + "}");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, R"({"id":1,"jsonrpc":"2.0","result":)" + atLimit + "}\n");
    const std::string text = "\\\"" + std::string(150000, '[');
    reply = serve(R"({"jsonrpc":"2.0","id":2,"method":"echo","params":[")" + text + R"("]})");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, R"({"id":2,"jsonrpc":"2.0","result":[")" + text + "\"]}\n");
}
