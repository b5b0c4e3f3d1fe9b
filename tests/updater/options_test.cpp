/*
 * Runs the built plovet binary as a child process and compares its exit status, standard output
 * and standard error with exact texts for the command-line handling. kUsage and kHelp hold the
 * expected usage and help texts byte for byte, so any change to the program's wording must be made
 * here as well. Some tests set environment variables that point the serial-port search at a
 * temporary directory or scale the program's waits.
 */
#include <gtest/gtest.h>

#include "support/Process.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;

namespace {

// Printed on standard output at the start of every rejected run below, even when an error message
// goes to standard error.
const std::string kUsage =
    "plovet - Quorvex firmware updater\n\nUsage: plovet --fw <filename> --port <device> [--bootloader] [--force] "
    "[--no-status]\n       plovet --port <device> --exit-bootloader\n       plovet --auto [--prompt]\n       "
    "plovet --version\n       plovet --help\n";

// Appended to kUsage only when --help is the only argument. It spells the option
// --exit_bootloader, which the program accepts alongside --exit-bootloader.
const std::string kHelp =
    "\n       --fw <filename> The name of te firmware file to use.\n       --port <device> The serial device (such "
    "as /dev/ttyUSB0 or COM1) of the\n               Quorvex hub to update, or use 'all' to\n               find "
    "all hubs and update them.\n       --bootloader Automatically switch the hub to bootloader mode.\n       "
    "--exit_bootloader Force hub out of bootloader mode.\n       --no-status Don't display status while upload is "
    "in progress.\n       --force Force the hub to update, regardless of version number.\n";

// Each run is limited to 60 seconds. The false flag matches the other non-interactive runs in this
// suite, while the prompt tests pass true and write to stdin.
tavtest::RunResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    return tavtest::runProgram(PLOVET_BINARY, {std::move(args), std::move(env), false}, 60s);
}

}  // namespace

TEST(CommandLine, UsageHelpVersionAndMissingArguments) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    const std::string missingPort = "ERROR: Missing serial port name e.g. COM1 or /dev/ttyUSB0\n";
    const std::string missingFw = "ERROR: Missing firmware filename\n";
    // Every case exits with status 255. Unknown options are reported even next to --help. --help
    // combined with anything else prints only the usage, an option missing its value prints the
    // usage alone, and each action reports the argument it still lacks.
    const Case cases[] = {
        {{}, kUsage, ""},
        {{"--help"}, kUsage + kHelp, ""},
        {{"--version"}, "plovet 3.00\n", ""},
        {{"--help", "--version"}, kUsage, ""},
        {{"--fw", "a.fw", "--help"}, kUsage, ""},
        {{"--version", "--port", "x"}, kUsage, ""},
        {{"--fw"}, kUsage, ""},
        {{"--fw", "a.fw", "--port"}, kUsage, ""},
        {{"--fw", "a.fw"}, kUsage, missingPort},
        {{"--exit-bootloader"}, kUsage, missingPort},
        // The help's spelling names the same action, which then asks for its port.
        {{"--exit_bootloader"}, kUsage, missingPort},
        // Unknown options end the run before anything is done.
        {{"--quiet"}, kUsage, "ERROR: Unknown option --quiet\n"},
        {{"--fw", "a.fw", "--port", "x", "--bootlaoder"}, kUsage, "ERROR: Unknown option --bootlaoder\n"},
        {{"--auto", "-p"}, kUsage, "ERROR: Unknown option -p\n"},
        {{"--help", "--Force"}, kUsage, "ERROR: Unknown option --Force\n"},
        {{"--port", "x"}, kUsage, missingFw},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, 255) << joined;
        EXPECT_EQ(r.out, c.out) << joined;
        EXPECT_EQ(r.err, c.err) << joined;
    }
}

TEST(CommandLine, ManualUpdateWithAnUnreadableFile) {
    // The settings are echoed before the firmware file is read, so the whole banner appears even
    // though the file does not exist.
    auto r = run({"--port", "/nonexistent/ttyUSB0", "--fw", "/nonexistent/a.fw", "--bootloader", "--force"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "plovet v3.00\nFirmware path: /nonexistent/a.fw\nSerial port: /nonexistent/ttyUSB0\n"
              "Bootloader automatic: yes\nForce: yes\n");
    EXPECT_EQ(r.err, "ERROR: Invalid firmware file\n");
}

TEST(CommandLine, ExitBootloaderWinsOverFwAndNeverReadsIt) {
    // The port is missing: after the (shortened) opening attempts it fails on the port, not the file.
    auto r = run({"--port", "/nonexistent/ttyUSB0", "--exit_bootloader", "--fw", "/nonexistent/a.fw"},
                 {{"PLOVET_TEST_TIME_SCALE", "0.001"}});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "plovet v3.00\n");
    EXPECT_EQ(r.err,
              "ERROR: Unable to open serial port: No such file or directory\nERROR: Unable to connect to device on "
              "serial port "
              "/nonexistent/ttyUSB0\n");
}

TEST(CommandLine, AutoWithoutHubs) {
    tavtest::TempDir dir;
    // PLOVET_SERIAL_DIR names the empty temporary directory as the place to search for ports, so
    // --auto finds no hub; the extra --port and --fw are not reported.
    auto r = run({"--auto", "--port", "x", "--fw", "y"}, {{"PLOVET_SERIAL_DIR", dir.str()}});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "plovet v3.00\nSearching for attached hubs, please wait...\n");
    EXPECT_EQ(r.err, "ERROR: Unable to find any Quorvex hubs.\n");
}
