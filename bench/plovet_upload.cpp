// Upload efficiency of plovet against a simulated dock paced at 115200 baud: the wire
// time of the bytes exchanged during the upload divided by the measured upload time.
// The upload runs three times: as the plain simulator answers, then behind a USB
// serial adapter whose latency timer holds every answer 16 ms (the common default)
// and 1 ms (its low-latency mode, which plovet asks for on every open).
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
#include <optional>
#include <string>

using namespace std::chrono_literals;

namespace {

struct Setup {
    int boards = 2;
    int kib = 16;
    bool real = false;
};

// One upload behind an adapter of the given latency; its efficiency, or none when it failed.
std::optional<double> upload(const Setup& setup, std::chrono::milliseconds latency) {
    const uint16_t hardwareId = setup.boards == 4 ? 0x1080 : setup.boards == 3 ? 0x1050 : 0x1030;
    tavtest::TempDir dir("pb");
    tavtest::FirmwarePart part{0x0101, 0x4000, tavtest::patternBytes(static_cast<size_t>(setup.kib) * 1024, 5)};
    const std::string firmware = (dir / "bench.fw").string();
    tavtest::writeFile(firmware, tavtest::firmwareText(301, {part}));
    const auto image = tavtest::expectedImage(part);

    auto config = tavtest::BootSim::dock(hardwareId, setup.boards, 0x0101, 300);
    config.paced = true;
    config.replyLatency = latency;
    const std::string port = (dir / "ttyUSB0").string();
    tavtest::BootSim sim(port, config);

    std::printf("\nadapter latency %lld ms\n", static_cast<long long>(latency.count()));
    std::fflush(stdout);
    tavtest::Process::Options options;
    options.args = {"--fw", firmware, "--port", port, "--no-status"};
    if (!setup.real) options.env["PLOVET_TEST_TIME_SCALE"] = "0.05";
    auto result = tavtest::runProgram(PLOVET_BINARY, options, 1800s);
    if (result.status != 0) {
        std::printf("plovet failed with status %d\n%s%s\n", result.status, result.out.c_str(), result.err.c_str());
        return std::nullopt;
    }
    for (int b = 1; b <= setup.boards; ++b) {
        if (sim.flash(b, image.begin, image.bytes.size()) != image.bytes) {
            std::printf("board %d does not hold the image\n", b);
            return std::nullopt;
        }
    }

    const auto stats = sim.uploadStats();
    const double measured = std::chrono::duration<double>(stats.end - stats.start).count();
    const double wire = std::chrono::duration<double>(tavtest::kByteTime * (stats.rxBytes + stats.txBytes)).count();
    std::printf("records %llu, CRC answers %llu\n", static_cast<unsigned long long>(stats.records),
                static_cast<unsigned long long>(stats.crcReplies));
    std::printf("bytes during the upload: %llu from plovet, %llu to plovet\n",
                static_cast<unsigned long long>(stats.rxBytes), static_cast<unsigned long long>(stats.txBytes));
    std::printf("wire time %.3f s, measured upload time %.3f s (of which the simulator's own delay %.3f s)\n", wire,
                measured, std::chrono::duration<double>(stats.lateness).count());
    return measured > 0 ? wire / measured : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Setup setup;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--boards") && i + 1 < argc) {
            setup.boards = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--kib") && i + 1 < argc) {
            setup.kib = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--real-timings")) {
            setup.real = true;
        } else {
            std::fprintf(stderr, "usage: %s [--boards 2|3|4] [--kib K] [--real-timings]\n", argv[0]);
            return 2;
        }
    }
    if (setup.boards < 2 || setup.boards > 4 || setup.kib < 1 || setup.kib > 100) {
        std::fprintf(stderr, "boards must be 2 to 4 and kib 1 to 100\n");
        return 2;
    }

    const auto image =
        tavtest::expectedImage({0x0101, 0x4000, tavtest::patternBytes(static_cast<size_t>(setup.kib) * 1024, 5)});
    std::printf("plovet upload: %d boards x %d KiB (%zu blocks of %zu bytes each), paced at 115200 baud%s\n",
                setup.boards, setup.kib, image.blocks(), image.blockSize, setup.real ? ", real timings" : "");
    const auto plain = upload(setup, 0ms);
    const auto slow = upload(setup, 16ms);
    const auto fast = upload(setup, 1ms);
    if (!plain || !slow || !fast) return 1;
    std::printf("\nefficiency %.3f (target 0.90: %s)\n", *plain, *plain >= 0.9 ? "met" : "missed");
    std::printf("adapter latency 16 ms: efficiency %.3f\n", *slow);
    std::printf("adapter latency 1 ms (low-latency mode): efficiency %.3f\n", *fast);
    return 0;
}
