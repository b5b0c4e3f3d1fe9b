/*
 * Tests the request parameter helpers: readLimit clamps a whole-integer limit into its given range
 * and falls back to the default for anything else, while requireDockId accepts any string dockId
 * and refuses everything else with an invalid-params error.
 */
#include "api/ApiError.h"
#include "service/RequestParams.h"

#include <gtest/gtest.h>

using nlohmann::json;

TEST(RequestParams, LimitIsClampedOnTheWholeInteger) {
    struct Case {
        std::string params;
        int expected;
    };
    const Case cases[] = {
        {R"({})", 60},
        {R"({"limit":0})", 1},
        {R"({"limit":-5})", 1},
        {R"({"limit":1})", 1},
        {R"({"limit":10000})", 2000},
        {R"({"limit":4294967297})", 2000},
        {R"({"limit":18446744073709551615})", 2000},
        {R"({"limit":-9223372036854775808})", 1},
        {R"({"limit":2.5})", 60},
        {R"({"limit":"7"})", 60},
        {R"([1])", 60},
    };
    // Default 60, range 1..2000: values beyond 64 bits either way still clamp, with no wrap.
    for (const auto& c : cases) EXPECT_EQ(tavrel::readLimit(json::parse(c.params), 60, 2000), c.expected) << c.params;
}

TEST(RequestParams, DockIdMustBeAString) {
    // The empty string is a string and is accepted.
    EXPECT_EQ(tavrel::requireDockId(json::parse(R"({"dockId":""})"), "dock.events"), "");
    // A missing member, a number, an array or a bare string all take the same refusal.
    for (const char* params : {R"({})", R"({"dockId":7})", R"(["dockId"])", R"("x")"}) {
        try {
            tavrel::requireDockId(json::parse(params), "dock.events");
            ADD_FAILURE() << params;
        } catch (const tavrel::api::ApiError& e) {
            EXPECT_EQ(e.code, -32602);
            EXPECT_EQ(e.reason, "invalid_params");
            EXPECT_STREQ(e.what(), "dock.events requires a string parameter dockId");
        }
    }
}
