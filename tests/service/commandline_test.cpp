/*
 * Tests the tavrel command-line parser and its default paths. `parse` runs `parseCommandLine` on
 * fresh string streams. It reduces the result to four things: whether options came back, the exit
 * status, and both texts. That lets a table of argument lists be checked against exact output. The
 * fixture pins the environment and the verbose flag before every test, because the usage defaults
 * and the verbose check read that process-wide state.
 */
#include "service/CommandLine.h"
#include "core/Log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <unistd.h>

using tavrel::parseCommandLine;

namespace {

// `runs` is true only when the parser returned options, meaning the service would go on to start
// rather than exit with `status`.
struct Outcome {
    bool runs;
    int status;
    std::string out;
    std::string err;
};

// The streams are local to each call, so every outcome holds only the text written by that one
// parse.
Outcome parse(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    auto result = parseCommandLine(args, out, err);
    return {result.options.has_value(), result.exitStatus, out.str(), err.str()};
}

// Tests build the expected help from `printUsage` itself, so it shows the defaults of the
// environment set in `SetUp`.
std::string usage() {
    std::ostringstream text;
    tavrel::printUsage(text);
    return text.str();
}

class CommandLineTest : public ::testing::Test {
protected:
    // Overwrites the environment for every test. `XDG_DATA_HOME` is cleared so the history default
    // falls back to `HOME`. The verbose flag is reset because `--verbose` sets it for the whole
    // process, and it would otherwise leak from one test into the next.
    void SetUp() override {
        setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
        setenv("HOME", "/home/ann", 1);
        unsetenv("XDG_DATA_HOME");
        tavrel::log::setVerbose(false);
    }
};

}  // namespace

// The defaults come from the fixture: `/run/user/1000` plus `/tavrel.sock`, and `/home/ann` plus
// `/.local/share/Quorvex Tavrel/history.sqlite`.
TEST_F(CommandLineTest, UsageTextIsExact) {
    EXPECT_EQ(usage(),
              "Usage: tavrel [options]\n"
              "\n"
              "Options:\n"
              "  -s, --socket PATH  Listen on this Unix socket\n"
              "                     (default: /run/user/1000/tavrel.sock)\n"
              "      --no-device-details\n"
              "                     Don't ask attached phones and tablets about themselves\n"
              "      --history PATH Where to keep the history\n"
              "                     (default: /home/ann/.local/share/Quorvex Tavrel/history.sqlite)\n"
              "      --history-days N\n"
              "                     How long to keep it; 0 keeps everything (default: 30)\n"
              "      --no-history   Don't record events and samples at all\n"
              "      --plovet PATH   The Quorvex firmware updater to run for firmware\n"
              "                     updates (default: plovet beside this program)\n"
              "      --verbose      Also log hotplug events and serial traffic\n"
              "  -h, --help         Show this help and exit\n"
              "  -v, --version      Show version information and exit\n");
}

TEST_F(CommandLineTest, ArgumentListsToOutcome) {
    // The expected version names the build's architecture; any build other than x86_64 expects
    // aarch64.
    const std::string version = std::string("Quorvex Tavrel 0.11.0 (linux/") +
#if defined(__x86_64__)
                                "x86_64"
#else
                                "aarch64"
#endif
                                ")\n";
    struct Case {
        std::vector<std::string> args;
        bool runs;
        int status;
        std::string out;
        std::string err;
    };
    // After an unknown option, the error closes the quote, leaves a blank line and then repeats
    // the whole usage on the error stream.
    const std::string unknownTail = "'\n\n" + usage();
    // Arguments are read left to right, and the first one that decides the outcome wins. Help or
    // version before junk exits with 0, while junk first exits with 2. A value is only taken from
    // the next argument, so `--socket=/x` is unknown and `--socket --verbose` uses `--verbose` as
    // the path. Days must be plain decimal digits. Leading zeros pass (`007`), and 2147483647 is
    // the largest value. A leading minus before digits is reported as negative, however large.
    const std::vector<Case> cases = {
        {{}, true, 0, "", ""},
        {{"--help"}, false, 0, usage(), ""},
        {{"-h", "--bogus"}, false, 0, usage(), ""},
        {{"-v"}, false, 0, version, ""},
        {{"--version", "--bogus"}, false, 0, version, ""},
        {{"--bogus", "--version"}, false, 2, "", "tavrel: unknown option '--bogus" + unknownTail},
        {{"--verbose", "nope"}, false, 2, "", "tavrel: unknown option 'nope" + unknownTail},
        {{"--socket=/x"}, false, 2, "", "tavrel: unknown option '--socket=/x" + unknownTail},
        {{"-s"}, false, 2, "", "tavrel: -s needs a path\n"},
        {{"--socket"}, false, 2, "", "tavrel: --socket needs a path\n"},
        {{"--history"}, false, 2, "", "tavrel: --history needs a path\n"},
        {{"--plovet"}, false, 2, "", "tavrel: --plovet needs a path\n"},
        {{"--history-days"}, false, 2, "", "tavrel: --history-days needs a number of days\n"},
        {{"--history-days", "abc"}, false, 2, "", "tavrel: --history-days needs a number of days, not 'abc'\n"},
        {{"--history-days", "12345678901"},
         false,
         2,
         "",
         "tavrel: --history-days '12345678901' is out of range (at most 2147483647)\n"},
        {{"--history-days", "2147483648"},
         false,
         2,
         "",
         "tavrel: --history-days '2147483648' is out of range (at most 2147483647)\n"},
        {{"--history-days", "99999999999999999999999"},
         false,
         2,
         "",
         "tavrel: --history-days '99999999999999999999999' is out of range (at most 2147483647)\n"},
        {{"--history-days", "2147483647"}, true, 0, "", ""},
        {{"--history-days", "-1"}, false, 2, "", "tavrel: --history-days cannot be negative\n"},
        {{"--history-days", "-99999999999"}, false, 2, "", "tavrel: --history-days cannot be negative\n"},
        {{"--history-days", "0"}, true, 0, "", ""},
        {{"--history-days", "007"}, true, 0, "", ""},
        {{"--history-days", "1e3"}, false, 2, "", "tavrel: --history-days needs a number of days, not '1e3'\n"},
        {{"--history-days", "7x"}, false, 2, "", "tavrel: --history-days needs a number of days, not '7x'\n"},
        {{"--history-days", " 7"}, false, 2, "", "tavrel: --history-days needs a number of days, not ' 7'\n"},
        {{"--history-days", "7 "}, false, 2, "", "tavrel: --history-days needs a number of days, not '7 '\n"},
        {{"--history-days", "+7"}, false, 2, "", "tavrel: --history-days needs a number of days, not '+7'\n"},
        {{"--history-days", "7.0"}, false, 2, "", "tavrel: --history-days needs a number of days, not '7.0'\n"},
        {{"--history-days", "0x10"}, false, 2, "", "tavrel: --history-days needs a number of days, not '0x10'\n"},
        {{"--history-days", "-"}, false, 2, "", "tavrel: --history-days needs a number of days, not '-'\n"},
        {{"--history-days", ""}, false, 2, "", "tavrel: --history-days needs a number of days, not ''\n"},
        {{"--history", ""}, false, 2, "", "tavrel: --history needs a path\n"},
        {{"--history", ":memory:"}, true, 0, "", ""},
        {{"--mtp-sweep", "-v"}, false, 2, "", "tavrel: unknown option '--mtp-sweep" + unknownTail},
        {{"--socket", "--verbose"}, true, 0, "", ""},
    };
    // Brackets make empty and padded arguments visible in the trace, for example
    // `[--history-days][ 7]`.
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        auto o = parse(c.args);
        EXPECT_EQ(o.runs, c.runs);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

// Repeated options keep the last value: `/a.sock` is replaced by `/b.sock`. `--plovet` takes
// `-weird` as its path although it starts with a dash. The two sampling intervals have no options
// and keep 60 and 300.
TEST_F(CommandLineTest, ValuesAreStored) {
    std::ostringstream out, err;
    auto r = parseCommandLine({"-s", "/a.sock", "--socket", "/b.sock", "--history", "/h.db", "--history-days", "7",
                               "--no-history", "--no-device-details", "--plovet", "-weird"},
                              out, err);
    ASSERT_TRUE(r.options);
    EXPECT_EQ(r.options->socketPath, "/b.sock");
    EXPECT_EQ(r.options->storeOptions.path, "/h.db");
    EXPECT_EQ(r.options->storeOptions.retentionDays, 7);
    EXPECT_EQ(r.options->storeOptions.portIntervalSeconds, 60);
    EXPECT_EQ(r.options->storeOptions.boardIntervalSeconds, 300);
    EXPECT_FALSE(r.options->history);
    EXPECT_FALSE(r.options->deviceDetails);
    EXPECT_EQ(r.options->updaterPath, "-weird");
}

// `--verbose` takes effect as soon as it is read, before `--help` ends parsing. When it is
// consumed as the socket path, it never turns logging on.
TEST_F(CommandLineTest, VerboseActsWhenReadAndSocketTakesItAsValue) {
    parse({"--socket", "--verbose"});
    EXPECT_FALSE(tavrel::log::verbose());
    parse({"--verbose", "--help"});
    EXPECT_TRUE(tavrel::log::verbose());
}

// The runtime directory is joined without tidying, so a trailing slash gives `//`. An empty, unset
// or relative value falls back to `/tmp/tavrel-<uid>.sock`.
TEST_F(CommandLineTest, DefaultPathsFromEnvironment) {
    EXPECT_EQ(tavrel::defaultSocketPath(), "/run/user/1000/tavrel.sock");
    setenv("XDG_RUNTIME_DIR", "/run/x/", 1);
    EXPECT_EQ(tavrel::defaultSocketPath(), "/run/x//tavrel.sock");
    setenv("XDG_RUNTIME_DIR", "", 1);
    EXPECT_EQ(tavrel::defaultSocketPath(), "/tmp/tavrel-" + std::to_string(getuid()) + ".sock");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(tavrel::defaultSocketPath(), "/tmp/tavrel-" + std::to_string(getuid()) + ".sock");

    EXPECT_EQ(tavrel::store::defaultDatabasePath(), "/home/ann/.local/share/Quorvex Tavrel/history.sqlite");
    setenv("XDG_DATA_HOME", "/data", 1);
    EXPECT_EQ(tavrel::store::defaultDatabasePath(), "/data/Quorvex Tavrel/history.sqlite");
    // Relative values are not places by the XDG rules: the defaults stand.
    setenv("XDG_DATA_HOME", "rel/data", 1);
    EXPECT_EQ(tavrel::store::defaultDatabasePath(), "/home/ann/.local/share/Quorvex Tavrel/history.sqlite");
    // A relative runtime directory is ignored in the same way as a relative data directory.
    setenv("XDG_RUNTIME_DIR", "run", 1);
    EXPECT_EQ(tavrel::defaultSocketPath(), "/tmp/tavrel-" + std::to_string(getuid()) + ".sock");
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    // With neither `XDG_DATA_HOME` nor `HOME` set, the database path starts from `.`, the current
    // directory.
    EXPECT_EQ(tavrel::store::defaultDatabasePath(), "./.local/share/Quorvex Tavrel/history.sqlite");
}
