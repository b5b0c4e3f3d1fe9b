/*
 * Checks the form of a log line and the levels it shows. Each line is a UTC millisecond time, a
 * level word padded to six characters, the message and a newline. Debug lines appear only while
 * verbose is on. The second test checks that each line reaches standard error in a single write.
 */
#include "core/Log.h"
#include "support/CapturedLog.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/socket.h>
#include <unistd.h>

using tavtest::CapturedLog;

TEST(Log, LineFormAndLevels) {
    tavrel::log::setVerbose(false);
    CapturedLog captured;
    tavrel::log::debug("hidden");
    tavrel::log::info("hello");
    // A newline inside a message is written as is, not escaped, so this entry spans two lines of
    // output.
    tavrel::log::warn("two\nlines");
    tavrel::log::error("");
    tavrel::log::setVerbose(true);
    tavrel::log::debug("shown");
    // Verbose is process-wide, so it is turned back off to keep debug lines out of later tests.
    tavrel::log::setVerbose(false);
    const std::string t = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";
    const std::regex expected(t + " INFO  hello\n" + t + " WARN  two\nlines\n" + t + " ERROR \n" + t +
                              " DEBUG shown\n");
    EXPECT_TRUE(std::regex_match(captured.str(), expected)) << captured.str();
}

TEST(Log, EachLineIsOneWrite) {
    // Standard error as a packet socket keeps the bounds of every write(2): a
    // line written in pieces shows up as several packets.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(pair[0], STDERR_FILENO);
    tavrel::log::info("first line");
    // A 3000-byte message checks that the one-write rule also holds for a long line.
    tavrel::log::error(std::string(3000, 'e'));
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pair[0]);

    std::vector<std::string> packets;
    char buffer[8192];
    // MSG_DONTWAIT stops the loop once the queued packets are read, instead of blocking.
    for (ssize_t n; (n = ::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        packets.emplace_back(buffer, static_cast<std::size_t>(n));
    ::close(pair[1]);
    ASSERT_EQ(packets.size(), 2u);
    const std::string t = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";
    EXPECT_TRUE(std::regex_match(packets[0], std::regex(t + " INFO  first line\n"))) << packets[0];
    EXPECT_TRUE(std::regex_match(packets[1], std::regex(t + " ERROR e{3000}\n"))) << packets[1].size();
}
