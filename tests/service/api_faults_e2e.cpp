// The real tavrel binary against clients and neighbours that misbehave: deep
// JSON, a wedged or foreign socket on the path, a second instance after the
// socket file was deleted, a folder others may write to, floods, clients that
// do not read, too many clients, no descriptors.
#include "store/SqliteRows.h"
#include "store/Store.h"
#include "support/Tavrel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace tavtest;
using nlohmann::json;

namespace {

const json kInfo = {{"product", "Quorvex Tavrel"}, {"protocol", 15}, {"version", "0.11.0"}};

// A socket file at the path, bound by the test; listening when asked.
class PlantedSocket {
public:
    PlantedSocket(const std::string& path, bool listen, int backlog = 0) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (bound && listen) bound = ::listen(fd, backlog) == 0;
    }
    ~PlantedSocket() { ::close(fd); }
    int fd = -1;
    bool bound = false;
};

// Arguments for a tavrel on the given socket with an empty USB tree in dir.
Process::Options serviceOn(const TempDir& dir, const std::string& socket) {
    std::filesystem::create_directories(dir / "sys/bus/usb/devices");
    std::filesystem::create_directories(dir / "dev");
    return {{"--socket", socket, "--no-history", "--no-device-details"},
            {{"TAVREL_SYSFS_ROOT", dir.str() + "/sys"}, {"TAVREL_DEV_ROOT", dir.str() + "/dev"}},
            false};
}

// A tavrel as serviceOn makes it, its descriptor limit lowered, once it listens.
std::unique_ptr<Process> serviceWithDescriptors(const TempDir& dir, const std::string& socket, int limit) {
    auto options = serviceOn(dir, socket);
    options.args.insert(options.args.begin(), {"--nofile=" + std::to_string(limit), TAVREL_BINARY});
    auto tavrel = std::make_unique<Process>("/usr/bin/prlimit", options);
    if (!tavrel->waitForErr("INFO  Listening on " + socket + "\n")) ADD_FAILURE() << tavrel->err();
    return tavrel;
}

long residentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Bytes this client sent that the service has not read yet.
int unreadByService(const RpcClient& client) {
    int bytes = 0;
    return ::ioctl(client.fd(), SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

}  // namespace

TEST(ApiFaultsE2E, DeeplyNestedMessagesAreRefusedAndTheClientStays) {
    Tavrel tavrel;
    auto client = tavrel.client();
    auto other = tavrel.client();
    const std::string deep = std::string(150000, '[') + std::string(150000, ']');
    const std::string parseError =
        R"({"error":{"code":-32700,"data":{"reason":"parse_error"},"message":"Message is not valid JSON"},"id":null,"jsonrpc":"2.0"})";
    for (const std::string& line : {R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"service.info"})",
                                    R"({"jsonrpc":"2.0","method":"service.info","params":)" + deep + "}",
                                    R"({"jsonrpc":"1.0","id":)" + deep + "}"}) {
        client->sendLine(line);
        EXPECT_EQ(client->readLine(), parseError);
    }
    EXPECT_EQ(client->result("service.info"), kInfo);
    EXPECT_EQ(other->result("service.info"), kInfo);
}

TEST(ApiFaultsE2E, WedgedInstanceWithFullBacklogIsNoReasonToHang) {
    TempDir dir;
    const std::string path = dir.str() + "/api.sock";
    // A listener that never accepts, its backlog full.
    PlantedSocket wedged(path, true, 0);
    ASSERT_TRUE(wedged.bound);
    std::vector<int> pending;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        pending.push_back(fd);
        if (!connected) break;
    }
    Process second(TAVREL_BINARY, serviceOn(dir, path));
    const auto status = second.wait(5s);
    for (int fd : pending) ::close(fd);
    ASSERT_TRUE(status) << "still waiting on the wedged socket:\n" << second.err();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(second.err().find("ERROR Cannot listen on " + path + ": another Tavrel instance is already listening\n"),
              std::string::npos)
        << second.err();
    EXPECT_EQ(second.err().find("Listening on"), std::string::npos);
}

TEST(ApiFaultsE2E, DeletedSocketFileDoesNotLetASecondInstanceIn) {
    Tavrel first;
    auto client = first.client();
    const std::string path = first.socketPath();
    ASSERT_TRUE(std::filesystem::remove(path));
    auto second = runProgram(TAVREL_BINARY, serviceOn(first.dir(), path));
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("ERROR Cannot listen on " + path + ": another Tavrel instance is already listening\n"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(client->result("service.info"), kInfo);

    // What now sits on the path is not the first instance's to remove when it stops.
    PlantedSocket newcomer(path, true, 4);
    ASSERT_TRUE(newcomer.bound);
    EXPECT_EQ(first.stop(), 0);
    EXPECT_TRUE(std::filesystem::is_socket(path));
    EXPECT_TRUE(std::filesystem::exists(path + ".lock"));

    // Once the first is gone, a new instance takes the path over as usual.
    ::close(newcomer.fd);
    newcomer.fd = -1;
    Process third(TAVREL_BINARY, serviceOn(first.dir(), path));
    EXPECT_TRUE(third.waitForErr("INFO  Listening on " + path + "\n")) << third.err();
    RpcClient late;
    EXPECT_TRUE(late.connectAndHello(path));
}

TEST(ApiFaultsE2E, PathThatIsNoSocketIsLeftAloneWithNothingBesideIt) {
    TempDir dir;
    std::filesystem::create_directories(dir / "target");
    { std::ofstream(dir / "target/file") << "root:x:0:0\n"; }
    struct Case {
        std::string name;
        std::function<void(const std::string&)> plant;
    };
    const Case cases[] = {
        {"file", [&](const std::string& p) { std::filesystem::copy_file(dir / "target/file", p); }},
        {"empty", [](const std::string& p) { std::ofstream{p}; }},
        {"folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link", [&](const std::string& p) { std::filesystem::create_symlink(dir / "target/file", p); }},
        {"dangling", [&](const std::string& p) { std::filesystem::create_symlink(dir / "target/none", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.str() + "/" + c.name;
        c.plant(path);
        const auto type = std::filesystem::symlink_status(path).type();
        auto r = runProgram(TAVREL_BINARY, serviceOn(dir, path));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("ERROR Cannot listen on " + path + ": the path exists and is not a socket\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".lock")));
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), type);
    }
    std::ifstream file(dir / "target/file");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "root:x:0:0\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "target/none"));
}

TEST(ApiFaultsE2E, SocketOfAnotherUserIsNamedNotTakenForAnInstance) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    struct Case {
        uid_t uid;
        std::string owner;
    };
    const Case cases[] = {{65534, "nobody (uid 65534)"}, {54321, "uid 54321"}};
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.str() + "/api.sock";
        PlantedSocket impostor(path, true, 4);
        ASSERT_TRUE(impostor.bound);
        ASSERT_EQ(::chown(path.c_str(), c.uid, c.uid), 0);
        auto r = runProgram(TAVREL_BINARY, serviceOn(dir, path));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("ERROR Cannot listen on " + path +
                             ": the socket file belongs to another user: " + c.owner + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("another Tavrel instance"), std::string::npos) << r.err;
        EXPECT_TRUE(std::filesystem::is_socket(path));
    }
}

TEST(ApiFaultsE2E, FloodingClientsDoNotStarveAReader) {
    Tavrel tavrel;
    // Twenty clients keep hundreds of requests in flight each and read their answers.
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (int i = 0; i < 20; ++i) {
        flooders.emplace_back([&] {
            RpcClient flood;
            if (!flood.connectAndHello(tavrel.socketPath())) return;
            std::string burst;
            for (int k = 0; k < 200; ++k)
                burst += R"({"jsonrpc":"2.0","id":1,"method":"docks.list"})"
                         "\n";
            while (!stop) {
                if (!flood.sendRaw(burst)) return;
                for (int k = 0; k < 200 && !stop; ++k)
                    if (!flood.readLine(10s)) return;
            }
        });
    }
    auto reader = tavrel.client();
    std::this_thread::sleep_for(300ms);  // let the flood build up
    auto slowest = 0ms;
    for (int i = 0; i < 20; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        auto reply = reader->call("docks.list", json::object(), 10s);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["result"], json::parse(R"({"docks":[]})"));
        slowest = std::max(slowest, took);
    }
    stop = true;
    for (auto& t : flooders) t.join();
    EXPECT_LT(slowest.count(), 500) << "slowest answer to the reader";
}

TEST(ApiFaultsE2E, MemoryOfClientsThatDoNotReadIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator holds freed memory back on purpose";
#endif
    Tavrel tavrel;
    auto watcher = tavrel.client();
    const int pid = tavrel.process().pid();
    const auto resident = [pid] { return residentKiB(pid); };
    const long before = resident();
    ASSERT_GT(before, 0);

    // Each answer echoes a 512 KiB id and none is read. All clients first queue
    // a little under the 16 MiB a client may hold, then each goes over it. Four
    // of them stay under the 64 MiB all clients may hold together.
    const std::string request =
        json{{"jsonrpc", "2.0"}, {"id", std::string(512 * 1024, 'i')}, {"method", "service.info"}}.dump() + "\n";
    constexpr int kClients = 4;
    std::vector<std::unique_ptr<RpcClient>> stuck;
    for (int i = 0; i < kClients; ++i) {
        stuck.push_back(tavrel.client());
        int small = 4096;
        ::setsockopt(stuck.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    for (int k = 0; k < 30; ++k)
        for (auto& client : stuck) ASSERT_TRUE(client->sendRaw(request));
    ASSERT_TRUE(waitUntil([&] { return resident() > before + 48 * 1024; }, 20s)) << resident();
    for (auto& client : stuck)
        for (int k = 0; k < 10 && client->sendRaw(request); ++k) {}
    ASSERT_TRUE(waitUntil([&] { return tavrel.process().countErr("is not reading its messages") == kClients; }, 20s))
        << tavrel.process().countErr("is not reading its messages");
    stuck.clear();
    EXPECT_EQ(watcher->result("service.info"), kInfo);
    // Back near where it started, not at the high-water mark.
    EXPECT_TRUE(waitUntil([&] { return resident() < before + 32 * 1024; }, 5s))
        << "resident " << resident() << " KiB, at start " << before << " KiB";
}

TEST(ApiFaultsE2E, MemoryOfManyClientsThatLeaveWithShortAnswersQueuedIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator holds freed memory back on purpose";
#endif
    Tavrel tavrel;
    const int pid = tavrel.process().pid();
    const auto resident = [pid] { return residentKiB(pid); };
    const long before = resident();
    ASSERT_GT(before, 0);

    // Sixteen clients ask for the dock list 20,000 times each and read none of
    // it: about 1 MB of short answers each, under every bound.
    std::string burst;
    for (int k = 0; k < 20000; ++k)
        burst += R"({"jsonrpc":"2.0","id":1,"method":"docks.list"})"
                 "\n";
    std::vector<std::unique_ptr<RpcClient>> leaving;
    for (int i = 0; i < 16; ++i) {
        leaving.push_back(tavrel.client());
        ASSERT_TRUE(leaving.back()->sendRaw(burst));
    }
    ASSERT_TRUE(waitUntil([&] { return resident() > before + 20 * 1024; }, 20s)) << resident();
    leaving.clear();
    ASSERT_TRUE(waitUntil([&] { return tavrel.process().countErr("disconnected") == 16; }, 20s));
    EXPECT_EQ(tavrel.process().countErr("is not reading its messages"), 0);
    EXPECT_TRUE(waitUntil([&] { return resident() < before + 8 * 1024; }, 5s))
        << "resident " << resident() << " KiB, at start " << before << " KiB";
}

TEST(ApiFaultsE2E, RunOutOfDescriptorsIsLoggedOncePerInterval) {
    TempDir dir;
    const std::string socket = dir.str() + "/api.sock";
    auto tavrel = serviceWithDescriptors(dir, socket, 15);
    std::vector<std::unique_ptr<RpcClient>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(std::make_unique<RpcClient>());
        ASSERT_TRUE(clients.back()->connect(socket));
    }
    ASSERT_TRUE(tavrel->waitForErr("ERROR Accepting a client failed: Too many open files\n"));
    // Retries go on ten times a second; the log hears of the first only.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(tavrel->countErr("Accepting a client failed"), 1) << tavrel->err();
    clients.clear();
    RpcClient late;
    EXPECT_TRUE(late.connectAndHello(socket));
    tavrel->signal(SIGTERM);
    EXPECT_EQ(tavrel->wait(), 0);
}

TEST(ApiFaultsE2E, SocketFolderOthersMayWriteToWithoutStickyBitIsRefused) {
    struct Case {
        mode_t mode;
        bool refused;
    };
    const Case cases[] = {
        {0777, true},
        {0775, true},
        {0757, true},
        {0730, true},
        // The sticky bit keeps others to their own files, as in /tmp.
        {01777, false},
        {01770, false},
        {0755, false},
        {0700, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode));
        TempDir dir;
        const std::string folder = dir.str() + "/run";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        const std::string socket = folder + "/api.sock";
        Process tavrel(TAVREL_BINARY, serviceOn(dir, socket));
        if (c.refused) {
            EXPECT_EQ(tavrel.wait(), 1);
            EXPECT_NE(tavrel.err().find("ERROR Cannot listen on " + socket + ": the folder " + folder +
                                        " may be written by other users and has no sticky bit\n"),
                      std::string::npos)
                << tavrel.err();
            EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing made in it";
        } else {
            ASSERT_TRUE(tavrel.waitForErr("INFO  Listening on " + socket + "\n")) << tavrel.err();
            tavrel.signal(SIGTERM);
            EXPECT_EQ(tavrel.wait(), 0);
        }
    }
}

TEST(ApiFaultsE2E, ClientsPastAQuarterOfTheDescriptorLimitAreTurnedAway) {
    TempDir dir;
    const std::string socket = dir.str() + "/api.sock";
    auto tavrel = serviceWithDescriptors(dir, socket, 40);
    const auto sockets = [pid = tavrel->pid()] {
        int n = 0;
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
            if (std::filesystem::read_symlink(fd.path(), ec).string().rfind("socket:", 0) == 0) ++n;
        return n;
    };
    const int before = sockets();

    // Sixty idle clients: ten are served, the rest closed at once.
    std::vector<std::unique_ptr<RpcClient>> served;
    std::vector<std::unique_ptr<RpcClient>> refused;
    for (int i = 0; i < 60; ++i) {
        auto client = std::make_unique<RpcClient>();
        ASSERT_TRUE(client->connect(socket));
        (i < 10 ? served : refused).push_back(std::move(client));
    }
    for (auto& client : served) EXPECT_TRUE(client->readMessage()) << "hello";
    for (auto& client : refused) {
        EXPECT_TRUE(client->waitClosed());
        EXPECT_FALSE(client->readLine(0ms));
    }
    const std::string warning = "WARN  Client limit reached (10 connected); refusing new clients until one leaves\n";
    ASSERT_TRUE(tavrel->waitForErr(warning)) << tavrel->err();
    EXPECT_EQ(tavrel->countErr(warning), 1) << "once for all fifty";
    EXPECT_EQ(tavrel->countErr("Accepting a client failed"), 0);
    EXPECT_EQ(sockets(), before + 10);
    EXPECT_EQ(served.front()->result("service.info"), kInfo);

    // Once one leaves, the next is served.
    served.pop_back();
    ASSERT_TRUE(tavrel->waitForErr("INFO  Client 10 disconnected\n"));
    RpcClient next;
    EXPECT_TRUE(next.connectAndHello(socket));
    tavrel->signal(SIGTERM);
    EXPECT_EQ(tavrel->wait(), 0);
}

TEST(ApiFaultsE2E, AReaderGetsItsLargeAnswerWhenClientsThatDoNotReadHoldAllTheRoom) {
    // 121 clients, a quarter of the descriptors at most: the usual limit of 1024 is enough.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 1024) {
        files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 1024) GTEST_SKIP() << "needs 1024 descriptors";

    // 5000 port samples of one dock: "dock.samples" with limit 5000 answers about 805 KB.
    TempDir history{"tvq"};
    const auto file = history / "history.sqlite";
    {
        tavrel::store::Options options;
        options.path = file;
        tavrel::store::Store created(options);
        std::string error;
        ASSERT_TRUE(created.open(error)) << error;
    }
    storetest::execSql(file,
                       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 5000) "
                       "INSERT INTO port_samples (dock_id, at, port, state, current_ma, energy_wh, "
                       "battery_percent, device_name) SELECT 'FT5A0001', " +
                           std::to_string(std::time(nullptr) - 5000 * 60) +
                           " + i * 60, 1 + i % 16, 'charging', 480 + i % 500, 1.5 + i % 97 * 0.125, "
                           "20 + i % 80, 'iPad Pro (12.9-inch) of bench 4' FROM n");
    Tavrel::Options options;
    options.history = true;
    options.extraArgs = {"--history", file.string()};
    Tavrel tavrel(options);
    Process& service = tavrel.process();
    ASSERT_TRUE(service.waitForErr("History in ")) << service.err();
    auto reader = tavrel.client();

    // 120 clients that never read ask for the dock list, round after round, until
    // everyone's answers together reach the 64 MiB bound. Each answer echoes an id of
    // 4000 bytes, so that fewer requests pile up as much.
    std::vector<std::unique_ptr<RpcClient>> stuck;
    for (int i = 0; i < 120; ++i) {
        stuck.push_back(std::make_unique<RpcClient>());
        ASSERT_TRUE(stuck.back()->connect(tavrel.socketPath()));
    }
    std::string round;
    for (int k = 0; k < 8; ++k)
        round += json{{"jsonrpc", "2.0"}, {"id", std::string(4000, 'i')}, {"method", "docks.list"}}.dump() + "\n";
    // The service reads a client's next line only once it has answered those before,
    // so once it has taken an empty line sent after the rest, every answer is queued.
    const auto allTaken = [&] {
        return waitUntil(
            [&] {
                return std::all_of(stuck.begin(), stuck.end(),
                                   [](const auto& client) { return unreadByService(*client) == 0; });
            },
            20s);
    };
    const auto sendAll = [&](const std::string& bytes) {
        // Some go on the way; they see the stream end.
        for (auto& client : stuck) client->sendRaw(bytes);
    };
    const std::string dropped = "is not reading its messages";
    for (int rounds = 0; service.countErr(dropped) == 0; ++rounds) {
        ASSERT_LT(rounds, 200) << "the bound was never reached";
        sendAll(round);
        ASSERT_TRUE(allTaken());
        sendAll("\n");
        ASSERT_TRUE(allTaken());
    }
    EXPECT_EQ(service.countErr("Client limit reached"), 0);
    EXPECT_EQ(service.countErr("Client 1 is not reading"), 0);
    const int droppedBefore = service.countErr(dropped);

    // Now everyone's answers are within one client's share of the bound, and the reader,
    // with nothing queued, asks for more than that share.
    const auto reply = reader->call("dock.samples", {{"dockId", "FT5A0001"}, {"limit", 5000}}, 30s);
    ASSERT_TRUE(reply) << "the reader was dropped: " << service.countErr("Client 1 is not reading");
    ASSERT_EQ((*reply)["result"]["samples"].size(), 5000u);
    const std::size_t size = reply->dump().size();
    EXPECT_GT(size, 790000u);
    EXPECT_LT(size, 820000u);
    // Clients that never read made the room.
    EXPECT_GT(service.countErr(dropped), droppedBefore);
    EXPECT_EQ(service.countErr("Client 1 is not reading"), 0);
    EXPECT_EQ(reader->result("service.info"), kInfo);
    stuck.clear();
    EXPECT_EQ(tavrel.stop(), 0);
}
