/*
 * Turns the program's arguments into ServiceOptions or into an early exit status. parseCommandLine
 * sets every default first, then reads the arguments left to right, so a repeated option keeps its
 * last value. Help and version print to out and end with status 0. A refusal writes one line to
 * err and ends with status 2, and an unknown option also prints the usage there. readWholeNumber
 * is the strict number reader behind --history-days.
 */
#include "service/CommandLine.h"

#include "core/Log.h"
#include "core/Product.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace tavrel {

namespace {

// Exit status of every refusal; help and version exit with 0.
constexpr int kUsageError = 2;

// A count given on the command line: decimal digits, an optional minus sign before them,
// and nothing else (no blanks, no "+", no exponent, no trailing text).
enum class Number { Ok, NotANumber, OutOfRange };

// The digit scan runs before strtoll because strtoll alone would skip leading blanks, take a '+'
// and stop quietly at trailing text. value is written only on Ok. Examples: '' and '-' are
// NotANumber, '12a' is NotANumber, and '3000000000' against an int32 range is OutOfRange.
Number readWholeNumber(const std::string& text, long long low, long long high, long long& value) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++i;
    if (i == text.size()) return Number::NotANumber;
    for (std::size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return Number::NotANumber;
    // strtoll sets errno only on overflow and never clears it, so it is reset here to tell a
    // saturated result from a genuine extreme value.
    errno = 0;
    const long long read = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || read < low || read > high) return Number::OutOfRange;
    value = read;
    return Number::Ok;
}

}  // namespace

std::string defaultSocketPath() {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is no place at all by the XDG rules: ignored like an empty one.
    if (runtimeDir != nullptr && runtimeDir[0] == '/') return std::string(runtimeDir) + "/tavrel.sock";
    // The uid keeps the defaults of different users apart in the shared /tmp.
    return "/tmp/tavrel-" + std::to_string(::getuid()) + ".sock";
}

std::string versionLine() {
    return std::string(kProductName) + " " + kVersion + " (" + kPlatformOs + "/" + kPlatformArch + ")";
}

void printUsage(std::ostream& out) {
    // The defaults shown are worked out at each call, so they follow the current environment. The
    // 30 days stated here repeats the default set in parseCommandLine and must change with it.
    out << "Usage: tavrel [options]\n"
           "\n"
           "Options:\n"
           "  -s, --socket PATH  Listen on this Unix socket\n"
           "                     (default: "
        << defaultSocketPath()
        << ")\n"
           "      --no-device-details\n"
           "                     Don't ask attached phones and tablets about themselves\n"
           "      --history PATH Where to keep the history\n"
           "                     (default: "
        << store::defaultDatabasePath().string()
        << ")\n"
           "      --history-days N\n"
           "                     How long to keep it; 0 keeps everything (default: 30)\n"
           "      --no-history   Don't record events and samples at all\n"
           "      --plovet PATH   The Quorvex firmware updater to run for firmware\n"
           "                     updates (default: plovet beside this program)\n"
           "      --verbose      Also log hotplug events and serial traffic\n"
           "  -h, --help         Show this help and exit\n"
           "  -v, --version      Show version information and exit\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    ServiceOptions options;
    options.storeOptions.path = store::defaultDatabasePath();
    options.storeOptions.retentionDays = 30;
    // The sampling intervals have no option and always keep these values.
    options.storeOptions.portIntervalSeconds = 60;
    options.storeOptions.boardIntervalSeconds = 300;
    options.socketPath = defaultSocketPath();

    auto refuse = [&](const std::string& message) {
        err << "tavrel: " << message << "\n";
        return CommandLine{std::nullopt, kUsageError};
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An option that needs a value takes the next argument whatever it looks like, so
        // '--socket --verbose' uses '--verbose' as the path.
        const bool hasValue = i + 1 < args.size();
        if (arg == "-s" || arg == "--socket" || arg == "--history" || arg == "--plovet") {
            if (!hasValue) return refuse(arg + " needs a path");
            const std::string& value = args[++i];
            if (arg == "--history") {
                // An empty name would leave SQLite to make up a history that keeps nothing.
                if (value.empty()) return refuse(arg + " needs a path");
                options.storeOptions.path = value;
            } else if (arg == "--plovet") {
                options.updaterPath = value;
            } else {
                options.socketPath = value;
            }
        } else if (arg == "--history-days") {
            if (!hasValue) return refuse("--history-days needs a number of days");
            const std::string& value = args[++i];
            long long days = 0;
            // The range is int32 so the value fits retentionDays; the sign is judged separately.
            switch (readWholeNumber(value, INT32_MIN, INT32_MAX, days)) {
            case Number::NotANumber: return refuse("--history-days needs a number of days, not '" + value + "'");
            case Number::OutOfRange:
                // A negative number too large for int32, such as '-3000000000', gets the negative
                // message rather than the range message.
                if (value[0] == '-') return refuse("--history-days cannot be negative");
                return refuse("--history-days '" + value + "' is out of range (at most 2147483647)");
            case Number::Ok: break;
            }
            // In-range negatives such as '-5' pass readWholeNumber and stop here. '-0' reads as 0
            // and is accepted.
            if (days < 0) return refuse("--history-days cannot be negative");
            options.storeOptions.retentionDays = static_cast<std::int32_t>(days);
        } else if (arg == "--no-device-details") {
            options.deviceDetails = false;
        } else if (arg == "--no-history") {
            options.history = false;
        } else if (arg == "--verbose") {
            // Set at once, so verbose logging stays on even when a later argument is refused.
            log::setVerbose(true);
        } else if (arg == "-h" || arg == "--help") {
            // Help and version end parsing: later arguments are not examined, so an unknown option
            // after --help goes unreported.
            printUsage(out);
            return CommandLine{std::nullopt, 0};
        } else if (arg == "-v" || arg == "--version") {
            out << versionLine() << "\n";
            return CommandLine{std::nullopt, 0};
        } else {
            err << "tavrel: unknown option '" << arg << "'\n\n";
            printUsage(err);
            return CommandLine{std::nullopt, kUsageError};
        }
    }
    return CommandLine{std::move(options), 0};
}

}  // namespace tavrel
