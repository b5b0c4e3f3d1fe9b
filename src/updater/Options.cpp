/*
 * Turns the command line into the global options and chooses one action: automatic update, leaving
 * the bootloader, or a manual upload of a named file. options_load resets the options on each
 * call. It returns true only when it has chosen an action. Help, version and every error print
 * their text and return false.
 */
#include "Options.h"

#include <cstdio>
#include <cstring>

namespace plovet {

// Filled by options_load and read as the program's settings.
options_t options;

void print_usage() {
    std::printf(
        "plovet - Quorvex firmware updater\n\nUsage: plovet --fw <filename> --port <device> [--bootloader] "
        "[--force] [--no-status]\n       plovet --port <device> --exit-bootloader\n       plovet --auto "
        "[--prompt]\n       plovet --version\n       plovet --help\n");
}

namespace {

void print_help() {
    std::printf(
        "\n       --fw <filename> The name of te firmware file to use.\n       --port <device> The serial device "
        "(such as /dev/ttyUSB0 or COM1) of the\n               Quorvex hub to update, or use 'all' to\n           "
        "    find all hubs and update them.\n       --bootloader Automatically switch the hub to bootloader "
        "mode.\n       --exit_bootloader Force hub out of bootloader mode.\n       --no-status Don't display "
        "status while upload is in progress.\n       --force Force the hub to update, regardless of version "
        "number.\n");
}

}  // namespace

// counted tallies --fw, --port, --help and --version. Help or version text is printed only when no
// other of these was given. For example, "--help --fw x" prints just the usage, while "--version
// --force" still prints the version.
bool options_load(int argc, const char* const* argv) {
    options = options_t{};
    if (argc <= 1) {
        print_usage();
        return false;
    }
    bool help = false, version = false, auto_mode = false, exit_bootloader = false;
    bool have_fw = false, have_port = false;
    int counted = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--fw") == 0 || std::strcmp(arg, "--port") == 0) {
            if (i + 1 >= argc) {
                print_usage();
                return false;
            }
            counted++;
            // The third character tells "--fw" from "--port". A repeated option keeps its last
            // value.
            if (arg[2] == 'f') {
                options.firmware_path = argv[++i];
                have_fw = true;
            } else {
                options.port = argv[++i];
                have_port = true;
            }
        } else if (std::strcmp(arg, "--bootloader") == 0) {
            options.bootloader = true;
        } else if (std::strcmp(arg, "--force") == 0) {
            options.force = true;
        } else if (std::strcmp(arg, "--exit-bootloader") == 0 || std::strcmp(arg, "--exit_bootloader") == 0) {
            // The help text has always spelt it with an underscore.
            exit_bootloader = true;
        } else if (std::strcmp(arg, "--auto") == 0) {
            auto_mode = true;
        } else if (std::strcmp(arg, "--prompt") == 0) {
            options.prompt = true;
        } else if (std::strcmp(arg, "--no-status") == 0) {
            options.no_status = true;
        } else if (std::strcmp(arg, "--basic-status") == 0) {
            options.basic_status = true;
        } else if (std::strcmp(arg, "--tx-rate") == 0) {
            options.tx_rate = true;
        } else if (std::strcmp(arg, "--help") == 0) {
            help = true;
            counted++;
        } else if (std::strcmp(arg, "--version") == 0) {
            version = true;
            counted++;
        } else {
            // A mistyped switch must not silently run without it.
            std::fprintf(stderr, "ERROR: Unknown option %s\n", arg);
            print_usage();
            return false;
        }
    }
    // Help and version come before every action, even when --auto or --fw was also given.
    if (help || version) {
        if (counted <= 1) {
            if (help) {
                print_usage();
                print_help();
            } else {
                std::printf("plovet %s\n", kVersionText);
            }
        } else {
            print_usage();
        }
        return false;
    }
    // Automatic mode needs no port or file, and it wins over --fw and --exit-bootloader.
    if (auto_mode) {
        options.action = kActionAuto;
        return true;
    }
    if (exit_bootloader || have_fw) {
        if (!have_port) {
            std::fprintf(stderr, "ERROR: Missing serial port name e.g. COM1 or /dev/ttyUSB0\n");
            print_usage();
            return false;
        }
        // When both --exit-bootloader and --fw are given, leaving the bootloader is chosen.
        options.action = exit_bootloader ? kActionExitBootloader : kActionManual;
        return true;
    }
    // Reached when none of --auto, --fw or --exit-bootloader was given.
    std::fprintf(stderr, "ERROR: Missing firmware filename\n");
    print_usage();
    return false;
}

}  // namespace plovet
