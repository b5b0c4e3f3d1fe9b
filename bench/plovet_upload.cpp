// Upload efficiency of plovet against a simulated dock paced at 115200 baud: the wire
// time of the bytes exchanged during the upload divided by the measured upload time.
//
//   bench_plovet_upload [--boards N] [--kib K] [--real-timings]
//
// The upload runs from the first data record to the last CRC answer; the pauses outside
// it (detection, stopping the pings, the finish commands) are shortened with the
// updater's test time scale unless --real-timings is given.
#include "support/bootsim/FirmwareFiles.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/bootsim/BootSim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    int boards = 2;
    int kib = 16;
    bool real = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--boards") && i + 1 < argc) {
            boards = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--kib") && i + 1 < argc) {
            kib = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--real-timings")) {
            real = true;
        } else {
            std::fprintf(stderr, "usage: %s [--boards 2|3|4] [--kib K] [--real-timings]\n", argv[0]);
            return 2;
        }
    }
    const uint16_t hardwareId = boards == 4 ? 0x1080 : boards == 3 ? 0x1050 : 0x1030;
    if (boards < 2 || boards > 4 || kib < 1 || kib > 100) {
        std::fprintf(stderr, "boards must be 2 to 4 and kib 1 to 100\n");
        return 2;
    }

    tavtest::TempDir dir("pb");
    tavtest::FirmwarePart part{0x0101, 0x4000, tavtest::patternBytes(static_cast<size_t>(kib) * 1024, 5)};
    const std::string firmware = (dir / "bench.fw").string();
    tavtest::writeFile(firmware, tavtest::firmwareText(301, {part}));
    const auto image = tavtest::expectedImage(part);

    auto config = tavtest::BootSim::dock(hardwareId, boards, 0x0101, 300);
    config.paced = true;
    const std::string port = (dir / "ttyUSB0").string();
    tavtest::BootSim sim(port, config);

    std::printf("plovet upload: %d boards x %d KiB (%zu blocks of %zu bytes each), paced at 115200 baud%s\n", boards,
                kib, image.blocks(), image.blockSize, real ? ", real timings" : "");
    std::fflush(stdout);
    tavtest::Process::Options options;
    options.args = {"--fw", firmware, "--port", port, "--no-status"};
    if (!real) options.env["PLOVET_TEST_TIME_SCALE"] = "0.05";
    auto result = tavtest::runProgram(PLOVET_BINARY, options, 900s);
    if (result.status != 0) {
        std::printf("plovet failed with status %d\n%s%s\n", result.status, result.out.c_str(), result.err.c_str());
        return 1;
    }
    for (int b = 1; b <= boards; ++b) {
        if (sim.flash(b, image.begin, image.bytes.size()) != image.bytes) {
            std::printf("board %d does not hold the image\n", b);
            return 1;
        }
    }

    const auto stats = sim.uploadStats();
    const double measured = std::chrono::duration<double>(stats.end - stats.start).count();
    const double wire = std::chrono::duration<double>(tavtest::kByteTime * (stats.rxBytes + stats.txBytes)).count();
    const double efficiency = measured > 0 ? wire / measured : 0;
    std::printf("records %llu, CRC answers %llu\n", static_cast<unsigned long long>(stats.records),
                static_cast<unsigned long long>(stats.crcReplies));
    std::printf("bytes during the upload: %llu from plovet, %llu to plovet\n",
                static_cast<unsigned long long>(stats.rxBytes), static_cast<unsigned long long>(stats.txBytes));
    std::printf("wire time %.3f s, measured upload time %.3f s (of which the simulator's own delay %.3f s)\n", wire,
                measured, std::chrono::duration<double>(stats.lateness).count());
    std::printf("efficiency %.3f (target 0.90: %s)\n", efficiency, efficiency >= 0.9 ? "met" : "missed");
    return 0;
}
