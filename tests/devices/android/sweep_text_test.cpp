/*
 * Tests the pure text and number helpers on both sides of the sweep child, with no process
 * started. requestFor writes the one-line JSON request the service sends, and parseRequest reads
 * it back in the child, refusing anything that is not an array and throwing on bad elements.
 * replyFor turns probed targets into the child's reply, and answerFor is how the service reads
 * that reply for one key. storageFrom and batteryFrom turn raw libmtp readings into Storage and
 * Battery, dropping any reading that is not plausible.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "devices/android/MtpSweep.h"

namespace tavrel::devices::mtp {
namespace {

using nlohmann::json;

// Keys come out in byte order (address, bus, key, productId, vendorId) as one compact line ending
// in a newline. The serial number is left out of the request.
TEST(MtpRequest, OneDeviceOnOneCompactLine) {
    ProbeTarget target;
    target.key = "3-1.2";
    target.bus = 3;
    target.address = 17;
    target.vendorId = "18d1";
    target.productId = "4ee1";
    target.serialNumber = "not sent";
    EXPECT_EQ(requestFor(target), R"([{"address":17,"bus":3,"key":"3-1.2","productId":"4ee1","vendorId":"18d1"}])"
                                  "\n");
}

// A round trip through requestFor and parseRequest keeps every field the request carries and
// leaves the details blank.
TEST(MtpRequest, ChildReadsWhatTheServiceWrites) {
    ProbeTarget target;
    target.key = "3-1.2";
    target.bus = 3;
    target.address = 17;
    target.vendorId = "18d1";
    target.productId = "4ee1";
    const auto parsed = parseRequest(requestFor(target));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 1u);
    const ProbeTarget& back = parsed->front();
    EXPECT_EQ(back.key, "3-1.2");
    EXPECT_EQ(back.bus, 3);
    EXPECT_EQ(back.address, 17);
    EXPECT_EQ(back.vendorId, "18d1");
    EXPECT_EQ(back.productId, "4ee1");
    EXPECT_EQ(back.details, DeviceDetails{});
}

TEST(MtpRequest, NotAnArrayIsRefused) {
    // Each text here is either not JSON or not a JSON array. parseRequest returns an empty result
    // for these instead of throwing.
    for (const char* text : {"", "{}", "nonsense", "[", "5", "\"[]\""}) EXPECT_FALSE(parseRequest(text)) << text;
}

TEST(MtpRequest, AnyNumberOfDevicesWithDefaults) {
    // Blank space around the array is accepted. Any missing field keeps its ProbeTarget default:
    // an empty text, or 0 for a number.
    const auto parsed = parseRequest(" \n[{}, {\"key\": \"a\", \"bus\": 2}]\n ");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].key, "");
    EXPECT_EQ((*parsed)[0].bus, 0);
    EXPECT_EQ((*parsed)[0].vendorId, "");
    EXPECT_EQ((*parsed)[1].key, "a");
    EXPECT_EQ((*parsed)[1].bus, 2);
    EXPECT_EQ((*parsed)[1].address, 0);
}

TEST(MtpRequest, BadElementsThrow) {
    // The first group holds elements of the wrong shape or type. The rest are numbers that cannot
    // fit a 32-bit field, written as large reals, as integers one past either end, or as the
    // largest 64-bit unsigned value. Booleans and null are refused as well.
    for (const char* text : {"[5]", "[[]]", R"([{"bus": "1"}])", R"([{"key": 7}])", R"([{"key": null}])",
                             R"([{"vendorId": 6353}])", R"([{}, "x"])",
                             // Numbers beyond a 32-bit field, however they are written.
                             R"([{"bus": 1e300}])", R"([{"address": 1.5e10}])", R"([{"bus": 1e19}])",
                             R"([{"bus": 2147483648}])", R"([{"address": -2147483649}])",
                             R"([{"bus": 18446744073709551615}])", R"([{"bus": true}])", R"([{"bus": null}])"})
        EXPECT_ANY_THROW(parseRequest(text)) << text;
}

TEST(MtpRequest, NumbersAtTheEdgesOfTheirRange) {
    // Both ends of the int32 range are accepted. Reals are truncated toward zero, so 2.9 becomes 2
    // and -0.5 becomes 0.
    const auto parsed = parseRequest(R"([{"bus": 2147483647, "address": -2147483648}, {"bus": 2.9, "address": -0.5}])");
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[0].bus, 2147483647);
    // Written as -2147483647 - 1, since 2147483648 alone does not fit an int.
    EXPECT_EQ((*parsed)[0].address, -2147483647 - 1);
    EXPECT_EQ((*parsed)[1].bus, 2);
    EXPECT_EQ((*parsed)[1].address, 0);
}

// The service asks for one device; a request of any size must not cost the child
// memory without end.
TEST(MtpRequest, OversizedRequestsAreRefused) {
    // Builds an array of count empty objects, with commas only between them.
    auto devices = [](size_t count) {
        std::string text = "[";
        for (size_t i = 0; i < count; ++i) text += (i ? ",{}" : "{}");
        return text + "]";
    };
    // The device limit is inclusive: exactly kMostRequestedDevices parse, and one more is refused.
    EXPECT_TRUE(parseRequest(devices(kMostRequestedDevices)));
    EXPECT_FALSE(parseRequest(devices(kMostRequestedDevices + 1)));
    // Padding "[{}]" with spaces up to kLargestRequest bytes is still accepted, but a single extra
    // byte makes it too long.
    std::string padded = "[{}]";
    padded.resize(kLargestRequest, ' ');
    EXPECT_TRUE(parseRequest(padded));
    padded.push_back(' ');
    EXPECT_FALSE(parseRequest(padded));
}

DeviceDetails named(const std::string& name, ProbeState state) {
    DeviceDetails details;
    details.platform = "android";
    details.state = state;
    details.name = name;
    return details;
}

ProbeTarget targetWith(const std::string& key, DeviceDetails details) {
    ProbeTarget target;
    target.key = key;
    target.details = std::move(details);
    return target;
}

TEST(MtpReply, EmptyIsAnEmptyObject) {
    EXPECT_EQ(replyFor({}), "{}");
    // A target whose details are still the default has nothing to report, so it is left out and
    // the reply is an empty object.
    EXPECT_EQ(replyFor({targetWith("1-1", DeviceDetails{})}), "{}");
}

TEST(MtpReply, NamesEveryDeviceThatGotFurtherThanUnsupported) {
    DeviceDetails storageOnly;
    storageOnly.platform = "android";
    storageOnly.state = ProbeState::Unavailable;
    storageOnly.storage = Storage{100, 50};
    DeviceDetails platformOnly;
    // Setting the platform alone leaves the state at Unsupported with nothing learnt, so this
    // target does not appear. The storage-only target does appear, because its state is
    // Unavailable.
    platformOnly.platform = "android";  // still unsupported, nothing learnt: left out
    const std::string reply =
        replyFor({targetWith("1-1", named("A", ProbeState::Ok)), targetWith("1-2", storageOnly),
                  targetWith("1-3", platformOnly), targetWith("1-1", named("B", ProbeState::Ok))});
    const json parsed = json::parse(reply);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed["1-1"]["name"], "B");  // the later one wins
    EXPECT_EQ(parsed["1-1"].size(), 19u);
    EXPECT_EQ(parsed["1-2"]["state"], "unavailable");
    EXPECT_EQ(parsed["1-2"]["storage"]["capacityBytes"], 100);
    // No spaces anywhere and no trailing newline: the reply is the compact dump.
    EXPECT_EQ(reply.find(' '), std::string::npos);
    EXPECT_NE(reply.back(), '\n');
}

TEST(MtpReply, InvalidUtf8IsReplacedNotFatal) {
    const std::string reply = replyFor({targetWith("1-1", named("Ana\xff\xfe phone", ProbeState::Ok))});
    EXPECT_EQ(json::parse(reply)["1-1"]["name"], "Ana\xEF\xBF\xBD\xEF\xBF\xBD phone");
}

TEST(MtpAnswer, WhatTheServiceMakesOfAReply) {
    using Kind = Answer::Kind;
    struct Case {
        const char* reply;
        Kind kind;
        ProbeState state;
    };
    // Each of the first six yields Silent: not JSON, not an object, no entry for "1-1", or an
    // entry that is not an object. An object under the key yields Details, even when it is empty,
    // in which case the state is Unsupported. A mistyped boolean or number yields Malformed.
    const std::vector<Case> cases = {
        {"", Kind::Silent, ProbeState::Unsupported},
        {"not json", Kind::Silent, ProbeState::Unsupported},
        {"[]", Kind::Silent, ProbeState::Unsupported},
        {"{}", Kind::Silent, ProbeState::Unsupported},
        {R"({"2-1": {"state": "ok"}})", Kind::Silent, ProbeState::Unsupported},
        {R"({"1-1": "ok"})", Kind::Silent, ProbeState::Unsupported},
        {R"({"1-1": {"state": "ok", "name": "A"}})", Kind::Details, ProbeState::Ok},
        {R"({"1-1": {"state": "untrusted"}})", Kind::Details, ProbeState::Untrusted},
        {R"({"1-1": {}})", Kind::Details, ProbeState::Unsupported},
        {R"({"1-1": {"state": "ok", "passcodeSet": 1}})", Kind::Malformed, ProbeState::Unsupported},
        {R"({"1-1": {"state": "ok", "battery": {"percent": "80"}}})", Kind::Malformed, ProbeState::Unsupported},
    };
    for (const Case& c : cases) {
        const Answer answer = answerFor(c.reply, "1-1");
        EXPECT_EQ(answer.kind, c.kind) << c.reply;
        EXPECT_EQ(answer.details.state, c.state) << c.reply;
        if (c.kind == Kind::Malformed) {
            // A Malformed answer discards anything read before the error and returns the default
            // details.
            EXPECT_EQ(answer.details, DeviceDetails{}) << c.reply;
        }
    }
}

TEST(MtpStorage, OnlyPlausibleEntriesCount) {
    struct Case {
        std::vector<std::pair<uint64_t, uint64_t>> entries;  // capacity, free
        std::optional<Storage> expected;
    };
    // Any entry whose capacity is above this limit is treated as a bad reading and skipped.
    const uint64_t limit = 100'000'000'000'000ULL;
    // An entry counts only when its capacity is above 0, not above the limit, and its free space
    // is no more than its capacity. In the mixed case only {1000, 0} qualifies, giving
    // Storage{1000, 0}. The sums are checked for overflow: 92233 × 10^14 fits in int64, but 92234
    // × 10^14 exceeds its maximum of about 9.223 × 10^18, so that storage is dropped.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{{1000, 400}}, Storage{1000, 400}},
        {{{1000, 400}, {500, 500}}, Storage{1500, 900}},
        {{{0, 0}}, std::nullopt},
        {{{limit + 1, 10}}, std::nullopt},
        {{{limit, 10}}, Storage{static_cast<int64_t>(limit), 10}},
        {{{1000, 1001}}, std::nullopt},
        {{{0, 0}, {limit + 1, 1}, {10, 20}, {1000, 0}}, Storage{1000, 0}},
        // A sum beyond what a byte count holds is no size at all.
        {std::vector<std::pair<uint64_t, uint64_t>>(92233, {limit, limit}),
         Storage{9'223'300'000'000'000'000LL, 9'223'300'000'000'000'000LL}},
        {std::vector<std::pair<uint64_t, uint64_t>>(92234, {limit, 1}), std::nullopt},
    };
    for (const Case& c : cases) {
        // Builds libmtp's linked list in a vector, linking each entry to the next. An empty case
        // passes nullptr.
        std::vector<LIBMTP_devicestorage_t> list(c.entries.size());
        for (size_t i = 0; i < list.size(); ++i) {
            list[i] = {};
            list[i].MaxCapacity = c.entries[i].first;
            list[i].FreeSpaceInBytes = c.entries[i].second;
            list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
        }
        EXPECT_EQ(storageFrom(list.empty() ? nullptr : &list[0]), c.expected) << c.entries.size();
    }
}

TEST(MtpBattery, PercentOfTheMaximumLevel) {
    struct Case {
        uint8_t maximum, current;
        std::optional<int32_t> percent;
    };
    // The percent is current × 100 / maximum, rounded down, so 1 of 3 gives 33. A maximum of 0, or
    // a current level above the maximum, gives no battery at all.
    const std::vector<Case> cases = {
        {200, 50, 25},
        {3, 1, 33},
        {100, 100, 100},
        {100, 0, 0},
        {0, 50, std::nullopt},
        {255, 255, 100},
        // Above the maximum is a bad reading, not a battery beyond full.
        {100, 150, std::nullopt},
        {1, 255, std::nullopt},
        {100, 101, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto battery = batteryFrom(c.maximum, c.current);
        ASSERT_EQ(battery.has_value(), c.percent.has_value()) << int(c.maximum);
        if (!battery) continue;
        Battery expected;
        expected.percent = c.percent;
        EXPECT_EQ(*battery, expected) << int(c.maximum) << " " << int(c.current);
    }
}

}  // namespace
}  // namespace tavrel::devices::mtp
