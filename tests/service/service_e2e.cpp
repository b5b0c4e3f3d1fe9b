// The real tavrel binary on its socket: start-up, greeting, the first methods,
// framing, limits and shutdown.
#include "support/Tavrel.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace tavtest;
using nlohmann::json;

namespace {

// What service.info answers; the hello greeting carries the same three fields.
const json kInfo = {{"product", "Quorvex Tavrel"}, {"protocol", 15}, {"version", "0.11.0"}};

}  // namespace

TEST(ServiceE2E, GreetsAndAnswersTheFirstMethods) {
    Tavrel tavrel;
    EXPECT_TRUE(tavrel.process().err().find("INFO  Quorvex Tavrel 0.11.0 starting on linux/") != std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat(tavrel.socketPath().c_str(), &st), 0);
    // Only the owner may read or write the socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    RpcClient client;
    ASSERT_TRUE(client.connect(tavrel.socketPath()));
    EXPECT_EQ(
        client.readLine(),
        R"({"jsonrpc":"2.0","method":"hello","params":{"product":"Quorvex Tavrel","protocol":15,"version":"0.11.0"}})");
    EXPECT_EQ(client.result("service.info"), kInfo);
    EXPECT_EQ(client.result("docks.list"), json::parse(R"({"docks":[]})"));
    // Array params are ignored by docks.list rather than refused.
    EXPECT_EQ(client.result("docks.list", json::array({1, 2})), json::parse(R"({"docks":[]})"));

    // Method names are matched case-sensitively.
    auto unknown = client.call("Docks.List");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(
        (*unknown)["error"],
        json::parse(R"({"code":-32601,"data":{"reason":"method_not_found"},"message":"Unknown method Docks.List"})"));
    EXPECT_TRUE(tavrel.process().waitForErr("INFO  Client 1 connected\n"));
}

TEST(ServiceE2E, FramingOfIncomingLines) {
    Tavrel tavrel;
    auto client = tavrel.client();
    // Malformed lines are answered and the session stays open.
    client->sendLine("{not json");
    EXPECT_EQ(
        client->readLine(),
        R"({"error":{"code":-32700,"data":{"reason":"parse_error"},"message":"Message is not valid JSON"},"id":null,"jsonrpc":"2.0"})");
    client->sendLine(R"([1,2])");
    EXPECT_EQ(
        client->readLine(),
        R"({"error":{"code":-32600,"data":{"reason":"invalid_request"},"message":"Expected a JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})");
    // Empty lines and a lone carriage return get nothing; CR LF ends a line like LF.
    client->sendRaw("\n\r\n");
    client->sendRaw(R"({"jsonrpc":"2.0","id":1,"method":"service.info"})"
                    "\r\n");
    EXPECT_EQ(client->readLine(),
              R"({"id":1,"jsonrpc":"2.0","result":{"product":"Quorvex Tavrel","protocol":15,"version":"0.11.0"}})");
    // A request split over two writes.
    client->sendRaw(R"({"jsonrpc":"2.0","id":2,)");
    // Half a request gets no answer until its newline arrives.
    EXPECT_FALSE(client->readLine(300ms));
    client->sendRaw(R"("method":"docks.list"})"
                    "\n");
    EXPECT_EQ(client->readLine(), R"({"id":2,"jsonrpc":"2.0","result":{"docks":[]}})");
    // Two requests in one write, answered in order; a client notification gets nothing.
    client->sendRaw(R"({"jsonrpc":"2.0","id":3,"method":"docks.list"})"
                    "\n"
                    R"({"jsonrpc":"2.0","method":"service.info"})"
                    "\n"
                    R"({"jsonrpc":"2.0","id":4,"method":"nope"})"
                    "\n");
    EXPECT_EQ(client->readLine(), R"({"id":3,"jsonrpc":"2.0","result":{"docks":[]}})");
    EXPECT_EQ(
        client->readLine(),
        R"({"error":{"code":-32601,"data":{"reason":"method_not_found"},"message":"Unknown method nope"},"id":4,"jsonrpc":"2.0"})");
    // The notification "service.info" produced no line after the two answers.
    EXPECT_FALSE(client->readLine(200ms));
}

TEST(ServiceE2E, LineLimit) {
    Tavrel tavrel;
    // 1,048,575 bytes before the newline still count as one message.
    auto client = tavrel.client();
    std::string request = R"({"jsonrpc":"2.0","id":1,"method":"service.info","pad":")";
    // The prefix plus the padding plus the closing quote and brace, two characters, come to
    // exactly 1048575 bytes.
    request += std::string(1048575 - request.size() - 2, 'x') + "\"}";
    ASSERT_EQ(request.size(), 1048575u);
    client->sendLine(request);
    auto reply = client->readMessage();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"], kInfo);

    // One byte more ends the session with a warning.
    auto second = tavrel.client();
    // 1048576 bytes with no newline is one over the limit.
    second->sendRaw(std::string(1048576, ' '));
    EXPECT_TRUE(second->waitClosed());
    EXPECT_TRUE(tavrel.process().waitForErr("WARN  Client 2 sent a message over the size limit\n"));
    EXPECT_TRUE(tavrel.process().waitForErr("INFO  Client 2 disconnected\n"));
    // The first client is not disturbed.
    EXPECT_EQ(client->result("service.info"), kInfo);
}

TEST(ServiceE2E, ClientThatNeverReadsIsCutOff) {
    Tavrel tavrel;
    auto stuck = tavrel.client();
    // A small receive buffer makes unread answers pile up on the service's side instead of in the
    // kernel.
    int small = 4096;
    ::setsockopt(stuck->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Each answer echoes a 512 KiB id; after about 16 MiB of unread answers the
    // service gives up on the client instead of holding more.
    const std::string id(512 * 1024, 'i');
    const std::string request = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "service.info"}}.dump() + "\n";
    bool cut = false;
    // 80 requests of 512 KiB would queue about 40 MiB of answers, well past the point the service
    // gives up; a failed send also counts as being cut off.
    for (int i = 0; i < 80 && !cut; ++i) {
        if (!stuck->sendRaw(request)) cut = true;
        if (tavrel.process().err().find("is not reading its messages") != std::string::npos) cut = true;
    }
    EXPECT_TRUE(tavrel.process().waitForErr("WARN  Client 1 is not reading its messages; disconnecting\n"));
    auto other = tavrel.client();
    EXPECT_EQ(other->result("service.info"), kInfo);
}

TEST(ServiceE2E, HalfClosedClientStillGetsItsAnswers) {
    Tavrel tavrel;
    auto client = tavrel.client();
    std::string burst;
    for (int i = 1; i <= 50; ++i) burst += json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "docks.list"}}.dump() + "\n";
    // The trailing unfinished message is dropped at end of input, while the 50 complete requests
    // are all answered before the close.
    client->sendRaw(burst + "{\"trailing\":");
    client->shutdownWrite();
    for (int i = 1; i <= 50; ++i) {
        auto reply = client->readMessage();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ((*reply)["id"], i);
    }
    EXPECT_TRUE(client->waitClosed());
}

TEST(ServiceE2E, SecondInstanceOnTheSameSocketIsRefused) {
    Tavrel first;
    auto client = first.client();
    auto second = runProgram(TAVREL_BINARY, {{"--socket", first.socketPath(), "--no-history", "--no-device-details"},
                                             {{"TAVREL_SYSFS_ROOT", first.dir().str() + "/sys"},
                                              {"TAVREL_DEV_ROOT", first.dir().str() + "/dev"}},
                                             false});
    // The second instance exits 1 and leaves the first's socket file and client working.
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("ERROR Cannot listen on " + first.socketPath() +
                              ": another Tavrel instance is already listening\n"),
              std::string::npos)
        << second.err;
    EXPECT_TRUE(std::filesystem::exists(first.socketPath()));
    EXPECT_EQ(client->result("service.info"), kInfo);
}

TEST(ServiceE2E, BadSocketPathsAreRefused) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string text;
    };
    // An empty path, one longer than a Unix socket address holds, and one in a missing folder;
    // each ends with status 1 before anything is listening.
    const Case cases[] = {
        {"", "ERROR Cannot listen on : the socket path is empty\n"},
        {dir.str() + "/" + std::string(120, 'x'), "File name too long"},
        {dir.str() + "/missing/api.sock", "bind: "},
    };
    for (const auto& c : cases) {
        auto r = runProgram(TAVREL_BINARY, {{"--socket", c.path, "--no-history", "--no-device-details"},
                                            {{"TAVREL_SYSFS_ROOT", dir.str()}, {"TAVREL_DEV_ROOT", dir.str()}},
                                            false});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Listening on"), std::string::npos) << r.err;
    }
}

TEST(ServiceE2E, StaleSocketFileIsReplaced) {
    TempDir dir;
    const std::string path = dir.str() + "/api.sock";
    {
        // A socket file whose owner is gone.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Zero-filled, so the copy of at most size-1 bytes below keeps a terminating zero.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // Bound but never listening, then closed: the file stays with no one behind it.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_TRUE(std::filesystem::is_socket(path));
    Tavrel tavrel({{"--socket", path}, {}, false, false, false, false});
    EXPECT_TRUE(tavrel.process().waitForErr("INFO  Listening on " + path + "\n"));
    RpcClient client;
    EXPECT_TRUE(client.connectAndHello(path));
}

TEST(ServiceE2E, StopsOnSignalsAndRemovesTheSocket) {
    // Each signal stops with status 0, logs its name, removes the socket file and closes the
    // client.
    for (int sig : {SIGTERM, SIGINT}) {
        Tavrel tavrel;
        auto client = tavrel.client();
        EXPECT_EQ(tavrel.stop(sig), 0);
        const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
        EXPECT_NE(tavrel.process().err().find("INFO  Received " + name + ", stopping\n"), std::string::npos);
        EXPECT_NE(tavrel.process().err().find("INFO  Stopped\n"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(tavrel.socketPath()));
        EXPECT_TRUE(client->waitClosed());
    }
}

TEST(ServiceE2E, DescriptorsAreNotInheritedByChildren) {
    Tavrel tavrel;
    auto client = tavrel.client();
    // Every descriptor above the standard three must carry close-on-exec.
    const std::string fdDir = "/proc/" + std::to_string(tavrel.process().pid()) + "/fdinfo";
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fdDir)) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd <= 2) continue;
        const std::string info = readFile(entry.path());
        const auto at = info.find("flags:");
        ASSERT_NE(at, std::string::npos);
        // fdinfo prints the flags in octal after "flags:"; 02000000 is O_CLOEXEC on Linux.
        const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
        std::error_code ec;
        EXPECT_TRUE(flags & 02000000) << "fd " << fd << " ("
                                      << std::filesystem::read_symlink(
                                             entry.path().parent_path().parent_path() / "fd" / entry.path().filename(),
                                             ec)
                                      << ") is inherited by children";
        ++checked;
    }
    // At least two descriptors beyond the standard three were open and checked.
    EXPECT_GE(checked, 2);
}

TEST(ServiceE2E, MtpSweepModeIsDispatchedFirst) {
    // Even without a socket or device roots, this mode ends with status 2 and writes nothing to
    // standard output.
    auto r = runProgram(TAVREL_BINARY, {{"--mtp-sweep"}, {}, false});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

TEST(ServiceE2E, AcceptFailuresDoNotSpin) {
    // Few descriptors: the clients beyond them cannot be accepted for a while.
    TempDir dir;
    const std::string socket = dir.str() + "/api.sock";
    // prlimit caps the service at 14 descriptors, so some of the 12 clients cannot be accepted.
    Process tavrel(
        "/usr/bin/prlimit",
        Process::Options{{"--nofile=14", TAVREL_BINARY, "--socket", socket, "--no-history", "--no-device-details"},
                         {{"TAVREL_SYSFS_ROOT", dir.str()}, {"TAVREL_DEV_ROOT", dir.str()}},
                         false});
    ASSERT_TRUE(tavrel.waitForErr("INFO  Listening on " + socket + "\n"));
    std::vector<std::unique_ptr<RpcClient>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(std::make_unique<RpcClient>());
        ASSERT_TRUE(clients.back()->connect(socket));
    }
    ASSERT_TRUE(tavrel.waitForErr("ERROR Accepting a client failed: Too many open files\n"));
    std::this_thread::sleep_for(1s);
    // A retry every so often, not a busy loop of errors.
    EXPECT_LT(tavrel.countErr("Accepting a client failed"), 30);
    // Closing the clients frees descriptors, so a later client is accepted and greeted.
    clients.clear();
    RpcClient late;
    EXPECT_TRUE(late.connectAndHello(socket));
    tavrel.signal(SIGTERM);
    EXPECT_EQ(tavrel.wait(), 0);
}
