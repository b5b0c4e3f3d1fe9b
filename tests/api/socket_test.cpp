// The socket file as the server leaves it: owner only, without ever changing
// a file by its path, where someone who may write to the folder could have put
// a link in its place.
#include "api/ApiServer.h"
#include "support/CapturedLog.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using nlohmann::json;

namespace {

// The path chmod swaps for a link to the target before doing its work, as a
// user racing the server would: a chmod by this path then changes the target.
std::string swapPath;
std::string swapTarget;

}  // namespace

// Stands in for the C library's chmod in this test program.
extern "C" int chmod(const char* path, mode_t mode) {
    if (!swapPath.empty() && swapPath == path) {
        ::unlink(path);
        if (::symlink(swapTarget.c_str(), path) != 0) return -1;
    }
    return static_cast<int>(::syscall(SYS_fchmodat, AT_FDCWD, path, mode));
}

TEST(ApiSocket, IsOwnerOnlyAndNoLinkPutInItsPlaceIsFollowed) {
    tavtest::CapturedLog log;
    tavtest::TempDir dir{"tvk"};
    const std::string socket = (dir / "api.sock").string();
    swapTarget = (dir / "target").string();
    { std::ofstream(swapTarget) << "not the server's\n"; }
    ASSERT_EQ(::syscall(SYS_fchmodat, AT_FDCWD, swapTarget.c_str(), 0644), 0);
    swapPath = socket;

    asio::io_context io;
    tavrel::api::ApiServer server{io, socket, json::object(), [](const std::string&, const json&, auto) {}};
    server.start();
    swapPath.clear();

    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(swapTarget.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "a file of someone else's choosing was changed";
    server.stop();
}
