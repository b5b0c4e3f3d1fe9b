#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "FakeMtp.h"
#include "support/Process.h"

// The shipped program in its child mode, as the service starts it.
namespace {

using nlohmann::json;

tavtest::RunResult sweep(const std::string& request, bool fakeLibmtp,
                         std::optional<std::string> parent = std::nullopt) {
    tavtest::Process::Options options;
    options.args = {"--mtp-sweep"};
    if (parent) options.env["TAVREL_SWEEP_PARENT"] = *parent;
    options.stdinPipe = true;
    if (fakeLibmtp) {
        options.env["LD_LIBRARY_PATH"] = FAKE_MTP_DIR;
    } else {
        options.env["LD_LIBRARY_PATH"] = std::nullopt;
        // The real libmtp never frees what LIBMTP_Init builds; under the leak
        // checker that would change the child's exit status.
        options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    }
    tavtest::Process child(TAVREL_BINARY, options);
    child.writeStdin(request);
    child.closeStdin();
    tavtest::RunResult result;
    result.status = child.wait().value_or(-1);
    child.drain();
    result.out = child.out();
    result.err = child.err();
    return result;
}

TEST(MtpSweepProgram, EmptyListGivesEmptyObject) {
    for (bool fake : {false, true}) {
        const auto result = sweep("[]", fake);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "{}");
    }
}

TEST(MtpSweepProgram, BadRequestIsStatusTwoWithoutReply) {
    std::string manyDevices = "[";
    for (int i = 0; i < 1'000'000; ++i) manyDevices += i ? ",{}" : "{}";
    manyDevices += "]";
    const std::vector<std::string> requests = {
        "{}", "", "[\"phone\"]", R"([{"address": []}])",
        // Numbers beyond their field: no reply, and nothing undefined on the way.
        R"([{"key":"a","bus":1e300}])", R"([{"key":"a","bus":1,"address":1.5e10}])", R"([{"key":"a","bus":1e19}])",
        R"([{"key":"a","bus":-2147483649}])",
        // Over 1,000 devices, over 1 MiB.
        manyDevices, "[{}]" + std::string(2 * 1024 * 1024, ' ')};
    for (const std::string& request : requests) {
        const auto result = sweep(request, true);
        EXPECT_EQ(result.status, 2) << request.substr(0, 60);
        EXPECT_EQ(result.out, "") << request.substr(0, 60);
    }
}

// A child whose parent is not the process that started it (the service died before
// the child could ask to die with it) ends at once without a reply.
TEST(MtpSweepProgram, EndsWhenItsParentIsNotTheService) {
    const auto orphan = sweep("[]", true, "1");
    EXPECT_EQ(orphan.status, 2);
    EXPECT_EQ(orphan.out, "");
    const auto child = sweep("[]", true, std::to_string(getpid()));
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "{}");
}

TEST(MtpSweepProgram, PhoneOnTheFakeLibrary) {
    const auto result = sweep(R"([{"key":"3-1.2","bus":1,"address":263,"vendorId":"18d1","productId":"4ee1"}])"
                              "\n",
                              true);
    ASSERT_EQ(result.status, 0) << result.err;
    const json reply = json::parse(result.out);
    ASSERT_EQ(reply.size(), 1u) << result.out;
    const json& phone = reply["3-1.2"];
    EXPECT_EQ(phone.size(), 19u);
    EXPECT_EQ(phone["state"], "ok");
    EXPECT_EQ(phone["platform"], "android");
    EXPECT_EQ(phone["name"], fakemtp::kPhoneName);
    EXPECT_EQ(phone["serialNumber"], std::string(fakemtp::kPhoneSerialPrefix) + "7");  // 263's low 8 bits
    EXPECT_EQ(phone["battery"]["percent"], fakemtp::kPhoneBatteryPercent);
    EXPECT_EQ(phone["identifiers"], nullptr);
    EXPECT_EQ(result.out, reply.dump()) << "compact, keys in order, no newline";
}

TEST(MtpSweepProgram, LibraryChatterGoesToStandardError) {
    const auto result = sweep(R"([{"key":"a","bus":5},{"key":"b","bus":2}])", true);
    ASSERT_EQ(result.status, 0) << result.err;
    const json reply = json::parse(result.out);
    EXPECT_EQ(reply["a"]["state"], "ok");
    EXPECT_EQ(reply["b"]["state"], "untrusted");
    EXPECT_NE(result.err.find(fakemtp::kChatter), std::string::npos);
}

TEST(MtpSweepProgram, CrashInTheLibraryIsNotAnExecFailure) {
    const auto result = sweep(R"([{"key":"a","bus":4}])", true);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.status, 127);
    EXPECT_EQ(result.out, "");
}

}  // namespace
