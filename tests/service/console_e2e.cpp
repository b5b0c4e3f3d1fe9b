// "serial.write" through the real tavrel binary against a simulated dock: the
// client's bytes on the console, the dock's answer as "serial.data", and the
// stream coming back after the hold.
#include "streaming_dock_e2e.h"

using namespace tavtest;
using nlohmann::json;

namespace {

using Commands = std::vector<std::string>;

class ConsoleE2E : public StreamingDockE2E {
protected:
    std::optional<json> write(const std::string& data) {
        return client->call("serial.write", {{"dockId", kDockId}, {"data", data}});
    }

    // The "serial.data" bytes received until they end with tail (or the time is up).
    std::string consoleUntil(const std::string& tail, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!endsWith(seen, tail) && std::chrono::steady_clock::now() < deadline) {
            auto data = client->waitNotification("serial.data", 200ms);
            if (!data) continue;
            EXPECT_EQ((*data)["params"]["dockId"], kDockId);
            seen += (*data)["params"]["data"].get<std::string>();
        }
        return seen;
    }

    static bool endsWith(const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }

    std::string seen;
};

}  // namespace

TEST_F(ConsoleE2E, WriteWhileStreamingHoldsTheConsoleForTenSeconds) {
    start({}, true);
    auto response = write("help\r\n");
    const auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["result"], json({{"bytes", 6}}));

    // The dock's answer comes back to the client, its "q" prompt included.
    const std::string answer = "help\r\n'help' is not valid\r\n>> ";
    EXPECT_TRUE(endsWith(consoleUntil(answer), answer)) << seen;
    EXPECT_NE(seen.find("q\r\n>> "), std::string::npos) << seen;
    const auto log = dock->timedCommands();
    ASSERT_EQ(texts(log), (Commands{"q", "help"}));
    EXPECT_GE(between(log, 0, 1), 240ms);
    EXPECT_LE(between(log, 0, 1), 1000ms);
    EXPECT_TRUE(tavrel->process().waitForErr(" DEBUG Dock FTA1 tx: help\\r\\n\n", 2s));

    // Ten seconds after the write has left for the port, at the next watchdog tick, the
    // session takes the console back. The bytes had left by the time the dock had them.
    ASSERT_TRUE(dock->waitForCommand("stream 1000", 15s));
    const auto back = std::chrono::steady_clock::now() - written;
    EXPECT_GE(back, 10s);
    const auto streamLog = dock->timedCommands();
    ASSERT_EQ(texts(streamLog), (Commands{"q", "help", "stream 1000"}));
    EXPECT_LE(between(streamLog, 1, 2), 12500ms);
    client->takeNotifications();
    client->pump(1500ms);
    bool statusSeen = false;
    for (const auto& n : client->takeNotifications()) {
        EXPECT_NE(n["method"], "serial.data") << n.dump();
        statusSeen = statusSeen || n["method"] == "dock.status";
    }
    EXPECT_TRUE(statusSeen);
}

TEST_F(ConsoleE2E, WritesGoOutInOrderAndUnchanged) {
    start([](DockSim& sim) { sim.setCharacterEcho(true); });
    // The first two fall into the pause after "q"; the last goes at once. None gets a line end added.
    for (const std::string data : {"fir", "st\r\nsec", "ond\r\n"}) {
        auto response = write(data);
        ASSERT_TRUE(response);
        EXPECT_EQ((*response)["result"]["bytes"], data.size());
    }
    ASSERT_TRUE(dock->waitForCommand("second", 3s));
    EXPECT_EQ(dock->received(), "q\r\nfirst\r\nsecond\r\n");
    EXPECT_EQ(dock->commands(), (Commands{"q", "first", "second"}));

    // A terminal-like dock echoes bytes without a line end straight back.
    ASSERT_TRUE(write("ab"));
    EXPECT_TRUE(endsWith(consoleUntil("'second' is not valid\r\n>> ab"), ">> ab")) << seen;
    EXPECT_EQ(dock->received(), "q\r\nfirst\r\nsecond\r\nab");
}

TEST_F(ConsoleE2E, ByteCountsAreThoseOfTheDecodedText) {
    start();
    struct Case {
        std::string data;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"\xc3\xa9", 2},          // é
        {"\xe2\x82\xac", 3},      // €
        {"\xf0\x9f\x98\x80", 4},  // 😀
        {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\r\n", 12},
        {"", 0},
    };
    std::string all;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        auto response = write(c.data);
        ASSERT_TRUE(response);
        EXPECT_EQ((*response)["result"], json({{"bytes", c.bytes}}));
        all += c.data;
    }
    // JSON escapes decode to the same bytes.
    auto escaped = client->sendLine(
        R"({"jsonrpc":"2.0","id":"esc","method":"serial.write","params":{"dockId":"FTA1","data":"\u00e9\ud83d\ude00"}})");
    ASSERT_TRUE(escaped);
    std::optional<json> reply;
    while ((reply = client->readMessage(3s)) && !reply->contains("id")) {}
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"], json({{"bytes", 6}}));
    all += "\xc3\xa9\xf0\x9f\x98\x80";
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (dock->received() != "q\r\n" + all && std::chrono::steady_clock::now() < deadline) client->pump(50ms);
    EXPECT_EQ(dock->received(), "q\r\n" + all);
}

TEST_F(ConsoleE2E, RefusedWrites) {
    start();
    struct Case {
        json params;
        json error;
    };
    const json noData = {{"code", -32602},
                         {"data", {{"reason", "invalid_params"}}},
                         {"message", "serial.write requires a string parameter data"}};
    const json noDock = {{"code", -32602},
                         {"data", {{"reason", "invalid_params"}}},
                         {"message", "serial.write requires a string parameter dockId"}};
    const Case cases[] = {
        {{{"dockId", kDockId}}, noData},
        {{{"dockId", kDockId}, {"data", 5}}, noData},
        {{{"dockId", kDockId}, {"data", nullptr}}, noData},
        {{{"dockId", kDockId}, {"data", {"a"}}}, noData},
        // The data is checked before the dock is looked up, the dock id before the data.
        {{{"dockId", "nope"}, {"data", 5}}, noData},
        {{{"data", 5}}, noDock},
        {{{"dockId", 1}, {"data", "x"}}, noDock},
        {{{"dockId", "nope"}, {"data", "x"}},
         {{"code", -32001}, {"data", {{"reason", "dock_not_found"}}}, {"message", "No dock with id nope"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        auto response = client->call("serial.write", c.params);
        ASSERT_TRUE(response);
        EXPECT_EQ((*response)["error"], c.error);
    }
    client->pump(300ms);
    EXPECT_EQ(dock->received(), "");
    EXPECT_TRUE(dock->streaming());
}

// A dock reading at 115200 baud takes 11.5 KB a second: a client cannot pile up more
// than the bound of console input for it; the rest is refused until it has caught up.
TEST_F(ConsoleE2E, AWriteIsRefusedWhileTheDockIsStillTakingEarlierInput) {
    start([](DockSim& sim) { sim.setReadPace(11520); });
    const std::string big(200 * 1000, 'a');
    auto first = write(big);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["result"], json({{"bytes", big.size()}}));
    for (const std::string data : {"help\r\n", ""}) {
        auto refused = write(data);
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["error"], json({{"code", -32004},
                                             {"data", {{"reason", "busy"}}},
                                             {"message",
                                              "Dock FTA1 is still taking earlier console input; try again "
                                              "shortly"}}));
    }
    // The dock is still reading the first write; nothing of the refused ones follows it.
    client->pump(1500ms);
    const std::string received = dock->received();
    EXPECT_GT(received.size(), 3u);
    EXPECT_EQ(received.find_first_not_of('a', 3), std::string::npos) << received.substr(0, 16);
}

TEST_F(ConsoleE2E, CharactersCutByReadsReachTheClientWhole) {
    start();
    ASSERT_TRUE(write("help\r\n"));
    const std::string answer = "'help' is not valid\r\n>> ";
    ASSERT_TRUE(endsWith(consoleUntil(answer), answer)) << seen;
    // 12,000 bytes in pieces of 4,000, each one ending inside a character: the client
    // gets the whole characters of each piece, and the cut one with the next.
    std::string euros;
    for (int i = 0; i < 4000; ++i) euros += "\xe2\x82\xac";
    seen.clear();
    for (size_t sent = 0; sent < euros.size();) {
        dock->sendRaw(euros.substr(sent, 4000));
        sent += 4000;
        const std::string whole = euros.substr(0, sent / 3 * 3);
        EXPECT_EQ(consoleUntil(whole, 2s), whole);
    }
    dock->sendRaw("\r\n");
    EXPECT_EQ(consoleUntil(euros + "\r\n"), euros + "\r\n");
    EXPECT_EQ(seen.find("\xef\xbf\xbd"), std::string::npos);
}
