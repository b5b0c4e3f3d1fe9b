/*
 * Tests the JSON form of DeviceDetails and its Battery, Storage and Identifiers parts in both
 * directions. Writing always emits every key, with null for any member not set and state as its
 * lower-case name. Reading applies only the keys that are supplied. A text or part of the wrong
 * type is skipped, and a number that does not fit its member leaves that member as it was. A
 * mistyped boolean or number throws type_error 302 part-way through. The remaining tests cover the
 * state names, the hasAnything and empty predicates, and ProbeTarget's defaults.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "devices/DeviceDetails.h"

namespace tavrel::devices {
namespace {

using nlohmann::json;

// Sets every member to a value other than its default, so a round trip exercises each one.
// thermallyLimitedSeconds is above 2^53, so it survives only if it is kept as an integer rather
// than passed through a double.
DeviceDetails fullPhone() {
    DeviceDetails d;
    d.platform = "ios";
    d.state = ProbeState::Ok;
    d.name = "Anna's iPhone";
    d.model = "iPhone14,5";
    d.modelNumber = "MLPF3";
    d.osName = "iPhone OS";
    d.osVersion = "17.4.1";
    d.build = "21E236";
    d.serialNumber = "F2LXK0AAAAAA";
    Battery b;
    b.percent = 80;
    b.charging = true;
    b.fullyCharged = false;
    b.externalPower = true;
    b.cycleCount = 412;
    b.healthPercent = 91.5;
    b.capacityMah = 2950.0;
    b.designCapacityMah = 3227.0;
    b.temperatureC = 30.5;
    b.voltageV = 4.123;
    b.currentA = -0.5;
    b.chargerWatts = 20.0;
    b.minutesToFull = 42;
    b.chargeTargetCurrentA = 2.1;
    b.chargeTargetVoltageV = 9.0;
    b.notChargingReason = 0;
    b.slowChargingReason = -4;
    b.thermallyLimitedSeconds = 9'000'000'000'000'000'000LL;
    b.cellDisconnectCount = 1;
    b.firstUsed = "2021-09-24";
    d.battery = b;
    d.storage = Storage{128'000'000'000LL, 31'500'000'000LL};
    d.identifiers = Identifiers{"356789012345678", "", "aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:01", ""};
    d.activationState = "Activated";
    d.passcodeSet = true;
    d.appInstallProhibited = false;
    d.appDeleteProhibited = true;
    d.timeZone = "Europe/Berlin";
    d.clockOffsetSeconds = -3;
    return d;
}

TEST(DeviceDetailsJson, NewValueHasEveryKeyNullButState) {
    // A default value still writes all 19 keys. State is the only one that is not null, because it
    // defaults to Unsupported.
    const json j = DeviceDetails{};
    ASSERT_EQ(j.size(), 19u);
    for (const auto& [key, value] : j.items()) {
        if (key == "state") {
            EXPECT_EQ(value, "unsupported");
        } else {
            EXPECT_TRUE(value.is_null()) << key;
        }
    }
    // Keys come out in byte order.
    EXPECT_EQ(json(Storage{}).dump(), R"({"availableBytes":null,"capacityBytes":null})");
    EXPECT_EQ(json(Identifiers{}).dump(),
              R"({"bluetoothMac":null,"ethernetMac":null,"imei":null,"imei2":null,"wifiMac":null})");
    // nlohmann's default object keeps its keys sorted, so this list is also the order in which the
    // keys are written.
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"activationState", "appDeleteProhibited", "appInstallProhibited",
                                              "battery", "build", "clockOffsetSeconds", "detail", "identifiers",
                                              "model", "modelNumber", "name", "osName", "osVersion", "passcodeSet",
                                              "platform", "serialNumber", "state", "storage", "timeZone"}));
}

TEST(DeviceDetailsJson, BatteryWithOnlyPercentHasTwentyKeys) {
    Battery b;
    b.percent = 80;
    // Battery always writes 20 keys, so with only percent set the other 19 are null.
    const json j = b;
    ASSERT_EQ(j.size(), 20u);
    EXPECT_EQ(j["percent"], 80);
    EXPECT_TRUE(j["firstUsed"].is_null());
    int nulls = 0;
    for (const auto& item : j) nulls += item.is_null() ? 1 : 0;
    EXPECT_EQ(nulls, 19);
}

TEST(DeviceDetailsJson, EachKindOfMemberHasItsJsonType) {
    const json j = fullPhone();
    EXPECT_TRUE(j["passcodeSet"].is_boolean());
    EXPECT_TRUE(j["clockOffsetSeconds"].is_number_integer());
    EXPECT_EQ(j["clockOffsetSeconds"].dump(), "-3");
    EXPECT_TRUE(j["battery"]["percent"].is_number_integer());
    EXPECT_TRUE(j["battery"]["charging"].is_boolean());
    // Whole-valued doubles keep their ".0" in the dump, so they are read back as reals rather than
    // integers.
    EXPECT_EQ(j["battery"]["capacityMah"].dump(), "2950.0");
    EXPECT_EQ(j["battery"]["chargerWatts"].dump(), "20.0");
    EXPECT_EQ(j["battery"]["thermallyLimitedSeconds"].dump(), "9000000000000000000");
    EXPECT_EQ(j["storage"]["capacityBytes"].dump(), "128000000000");
    EXPECT_EQ(j["identifiers"]["imei2"], nullptr);
    EXPECT_EQ(j["state"], "ok");
    // Detail is unset in fullPhone, and an empty text is written as null.
    EXPECT_EQ(j["detail"], nullptr);
}

TEST(DeviceDetailsJson, RoundTripGivesAnEqualValue) {
    std::vector<DeviceDetails> values{DeviceDetails{}, fullPhone()};
    // Every state other than Ok, each with a detail, has to survive the round trip.
    for (auto state : {ProbeState::Untrusted, ProbeState::Locked, ProbeState::Busy, ProbeState::Unavailable,
                       ProbeState::Unsupported}) {
        DeviceDetails d;
        d.platform = "android";
        d.state = state;
        d.detail = "the device must be unlocked first";
        values.push_back(d);
    }
    // Parts that are present but empty must come back present. Their all-null JSON objects must
    // not be read as absent parts.
    DeviceDetails emptyParts;
    emptyParts.battery = Battery{};
    emptyParts.storage = Storage{};
    emptyParts.identifiers = Identifiers{};
    values.push_back(emptyParts);

    for (const auto& value : values) {
        const json j = value;
        DeviceDetails back;
        // The value goes through text, so the numbers are read back with the types the parser
        // gives them.
        from_json(json::parse(j.dump()), back);
        EXPECT_EQ(back, value) << j.dump();
    }
}

TEST(ProbeStateNames, NamesAndLookup) {
    EXPECT_STREQ(probeStateName(ProbeState::Ok), "ok");
    EXPECT_STREQ(probeStateName(ProbeState::Untrusted), "untrusted");
    EXPECT_STREQ(probeStateName(ProbeState::Locked), "locked");
    EXPECT_STREQ(probeStateName(ProbeState::Busy), "busy");
    EXPECT_STREQ(probeStateName(ProbeState::Unavailable), "unavailable");
    EXPECT_STREQ(probeStateName(ProbeState::Unsupported), "unsupported");
    // A value outside the enum is named "unsupported" rather than failing.
    EXPECT_STREQ(probeStateName(static_cast<ProbeState>(7)), "unsupported");

    // The lookup is exact: any difference in case, or a trailing space, falls back to Unsupported.
    const std::vector<std::pair<std::string, ProbeState>> lookups{
        {"ok", ProbeState::Ok},
        {"untrusted", ProbeState::Untrusted},
        {"locked", ProbeState::Locked},
        {"busy", ProbeState::Busy},
        {"unavailable", ProbeState::Unavailable},
        {"unsupported", ProbeState::Unsupported},
        {"OK", ProbeState::Unsupported},
        {"Busy", ProbeState::Unsupported},
        {"", ProbeState::Unsupported},
        {"busy ", ProbeState::Unsupported},
    };
    for (const auto& [name, state] : lookups) EXPECT_EQ(probeStateFromName(name), state) << name;
}

// Each case states only a change: before sets up the starting value, and expected is applied to a
// copy of that value to give the result.
struct ReadCase {
    const char* what;
    std::function<void(DeviceDetails&)> before;
    const char* input;
    std::function<void(DeviceDetails&)> expected;  // applied to the "before" value
};

// Used both as a before that leaves the default in place and as an expected that means the input
// must change nothing.
void nothing(DeviceDetails&) {}

TEST(DeviceDetailsJson, ReadChangesOnlyWhatIsSupplied) {
    auto chargingBattery = [](DeviceDetails& d) {
        d.battery = Battery{};
        d.battery->charging = true;
    };
    // The rules these cases pin down are as follows. A part that is supplied replaces the whole
    // part. A null or mistyped part, and a text of the wrong type, are skipped. An unknown state
    // name becomes Unsupported. Reals are truncated toward zero, and percent and
    // clockOffsetSeconds accept booleans as 1 and 0. A number that does not fit its member leaves
    // that member unchanged: clockOffsetSeconds stays 5, and the battery appears with its percent
    // still null. A JSON value that is not an object changes nothing.
    const std::vector<ReadCase> cases{
        {"nested part replaced, not merged", chargingBattery, R"({"battery":{"percent":80}})",
         [](DeviceDetails& d) {
             d.battery = Battery{};
             d.battery->percent = 80;
         }},
        {"null part kept", chargingBattery, R"({"battery":null})", nothing},
        {"mistyped part kept", chargingBattery, R"({"battery":5})", nothing},
        {"null part stays absent", nothing, R"({"battery":null,"storage":[1]})", nothing},
        {"text of another type", [](DeviceDetails& d) { d.name = "old"; }, R"({"name":5})", nothing},
        {"state of another type", [](DeviceDetails& d) { d.state = ProbeState::Ok; }, R"({"state":3})", nothing},
        {"unknown state name", [](DeviceDetails& d) { d.state = ProbeState::Ok; }, R"({"state":"asleep"})",
         [](DeviceDetails& d) { d.state = ProbeState::Unsupported; }},
        {"boolean percent", nothing, R"({"battery":{"percent":true}})",
         [](DeviceDetails& d) {
             d.battery = Battery{};
             d.battery->percent = 1;
         }},
        {"real percent truncated", nothing, R"({"battery":{"percent":79.9}})",
         [](DeviceDetails& d) {
             d.battery = Battery{};
             d.battery->percent = 79;
         }},
        {"negative real truncated toward zero", nothing, R"({"clockOffsetSeconds":-10.9})",
         [](DeviceDetails& d) { d.clockOffsetSeconds = -10; }},
        {"false offset", nothing, R"({"clockOffsetSeconds":false})",
         [](DeviceDetails& d) { d.clockOffsetSeconds = 0; }},
        {"integer into a double", nothing, R"({"battery":{"voltageV":4}})",
         [](DeviceDetails& d) {
             d.battery = Battery{};
             d.battery->voltageV = 4.0;
         }},
        {"real storage truncated", nothing, R"({"storage":{"capacityBytes":1.5e3}})",
         [](DeviceDetails& d) {
             d.storage = Storage{1500, std::nullopt};
         }},
        {"real beyond the member's range", [](DeviceDetails& d) { d.clockOffsetSeconds = 5; },
         R"({"clockOffsetSeconds":1e300,"battery":{"percent":3e9}})", [](DeviceDetails& d) { d.battery = Battery{}; }},
        {"integer beyond the member's range", [](DeviceDetails& d) { d.clockOffsetSeconds = 5; },
         R"({"clockOffsetSeconds":9223372036854775808,"battery":{"percent":4294967295,"cycleCount":-2147483649},)"
         R"("storage":{"capacityBytes":18446744073709551615,"availableBytes":9223372036854775807}})",
         [](DeviceDetails& d) {
             d.battery = Battery{};
             d.storage = Storage{std::nullopt, INT64_MAX};
         }},
        {"array", [](DeviceDetails& d) { d.name = "kept"; }, R"([1,2])", nothing},
        {"number", [](DeviceDetails& d) { d.name = "kept"; }, R"(42)", nothing},
        {"identifiers", nothing, R"({"identifiers":{"ethernetMac":"00:11","imei":7}})",
         [](DeviceDetails& d) {
             d.identifiers = Identifiers{};
             d.identifiers->ethernetMac = "00:11";
         }},
    };
    for (const auto& c : cases) {
        DeviceDetails actual;
        c.before(actual);
        // The expected value is derived before reading, so it reflects the state after before has
        // run, not the default.
        DeviceDetails expected = actual;
        c.expected(expected);
        from_json(json::parse(c.input), actual);
        EXPECT_EQ(actual, expected) << c.what;
    }
}

TEST(DeviceDetailsJson, MistypedBooleansAndNumbersRaiseTypeError302) {
    // Unlike texts and parts, booleans and numbers of the wrong type are not skipped. They raise
    // nlohmann's type_error 302, and the exact message is checked.
    const std::vector<std::pair<const char*, const char*>> cases{
        {R"({"passcodeSet":1})", "type must be boolean, but is number"},
        {R"({"appDeleteProhibited":"yes"})", "type must be boolean, but is string"},
        {R"({"battery":{"charging":0}})", "type must be boolean, but is number"},
        {R"({"clockOffsetSeconds":"3"})", "type must be number, but is string"},
        {R"({"battery":{"cycleCount":[]}})", "type must be number, but is array"},
        {R"({"storage":{"capacityBytes":true}})", "type must be number, but is boolean"},
        {R"({"battery":{"voltageV":true}})", "type must be number, but is boolean"},
        {R"({"battery":{"minutesToFull":{}}})", "type must be number, but is object"},
    };
    for (const auto& [input, message] : cases) {
        DeviceDetails d;
        try {
            from_json(json::parse(input), d);
            ADD_FAILURE() << input << " raised nothing";
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 302) << input;
            EXPECT_EQ(std::string(e.what()), std::string("[json.exception.type_error.302] ") + message) << input;
        }
    }
}

TEST(DeviceDetailsJson, MembersReadBeforeABadKeyStayChanged) {
    DeviceDetails d;
    // Keys are visited in sorted order (name, passcodeSet, timeZone), so name is applied,
    // passcodeSet throws, and timeZone is never read.
    EXPECT_THROW(from_json(json::parse(R"({"name":"Pad","passcodeSet":"no","timeZone":"UTC"})"), d), json::type_error);
    EXPECT_EQ(d.name, "Pad");
    EXPECT_EQ(d.timeZone, "");
}

TEST(DeviceDetailsPredicates, HasAnythingAndIdentifiersEmpty) {
    // Platform, state, storage, identifiers and build are all set, yet hasAnything stays false,
    // because none of those members counts toward it.
    DeviceDetails d;
    d.platform = "ios";
    d.state = ProbeState::Ok;
    d.storage = Storage{1, 2};
    d.identifiers = Identifiers{"1", "", "", "", ""};
    d.build = "X";
    EXPECT_FALSE(d.hasAnything());
    // Any one of model, name, osVersion or serialNumber makes hasAnything true, and so does a
    // battery, even an empty one.
    for (auto fill : std::vector<std::function<void(DeviceDetails&)>>{
             [](DeviceDetails& x) { x.model = "m"; },
             [](DeviceDetails& x) { x.name = "n"; },
             [](DeviceDetails& x) { x.osVersion = "1"; },
             [](DeviceDetails& x) { x.serialNumber = "s"; },
             [](DeviceDetails& x) { x.battery = Battery{}; },
         }) {
        DeviceDetails copy = d;
        fill(copy);
        EXPECT_TRUE(copy.hasAnything());
    }

    EXPECT_TRUE(Identifiers{}.empty());
    // Identifiers count as empty only while every text is blank. An Ethernet address on its own is
    // enough to make them non-empty.
    Identifiers onlyEthernet;
    onlyEthernet.ethernetMac = "00:11:22:33:44:55";
    EXPECT_FALSE(onlyEthernet.empty());
}

TEST(ProbeTargetDefaults, NewTargetIsProbedWithBlankDetails) {
    ProbeTarget t;
    // A new target starts out marked as probed, with blank details in the Unsupported state.
    EXPECT_TRUE(t.probed);
    EXPECT_EQ(t.bus, 0);
    EXPECT_FALSE(t.stillImageInterface);
    EXPECT_FALSE(t.interfaceClaimed);
    EXPECT_EQ(t.details, DeviceDetails{});
    EXPECT_EQ(t.details.state, ProbeState::Unsupported);
}

}  // namespace
}  // namespace tavrel::devices
