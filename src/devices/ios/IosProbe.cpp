#include "devices/ios/IosProbe.h"

#include "devices/DeviceProber.h"
#include "devices/child/Reply.h"
#include "devices/child/Runner.h"
#include "devices/ios/IosProbeLibrary.h"
#include "core/Log.h"

namespace tavrel::devices {

IosProbe::IosProbe() : IosProbe(Options{}) {}

IosProbe::IosProbe(const LibraryNames& names) : IosProbe(Options{Timings{}, names}) {}

IosProbe::IosProbe(Options options) : options_(std::move(options)), library(loadLibrary(options_.names)) {
    if (library->ok) {
        log::info("iOS device details available through " + library->imobiledevice.path);
    } else {
        log::info("iOS device details unavailable: libimobiledevice not found");
    }
}

IosProbe::~IosProbe() = default;

const char* IosProbe::name() const { return "iOS"; }

bool IosProbe::available() const { return library->ok; }

void IosProbe::probe(std::vector<ProbeTarget>& targets) {
    if (!library->ok || childUnavailable_) return;
    for (auto& target : targets) {
        if (!asks(target)) continue;
        if (!askInChild(target)) return;
        // Shown now, not when the whole pass ends.
        finished(target);
    }
}

bool IosProbe::askInChild(ProbeTarget& target) {
    const child::Run run = child::run(options_.program, kChildMode, requestFor(target), options_.timings.childLimit);
    if (run.outcome == child::Run::Outcome::NotStarted) {
        childUnavailable_ = true;
        log::warn("iOS device details unavailable: the iOS probe couldn't be run");
        return false;
    }
    child::Answer answer;
    if (run.outcome == child::Run::Outcome::Answered) {
        answer = child::answerFor(run.output, target.key);
        if (answer.kind == child::Answer::Kind::Details) {
            target.details = std::move(answer.details);
            warned_.erase(target.key);
            return true;
        }
        // A child without the libraries learns nothing: the device stays unanswered.
        if (answer.kind == child::Answer::Kind::Silent) {
            warned_.erase(target.key);
            return true;
        }
    }
    // The library crashed or never came back (or, from our own child, a reply
    // it cannot have written): that device is not reachable this time.
    DeviceDetails details;
    details.platform = "ios";
    details.state = ProbeState::Unavailable;
    std::string warning;
    if (run.timedOut) {
        details.detail = "the device did not answer in time";
        warning = "iOS probe of " + target.key + " took too long; stopping it";
    } else {
        details.detail = "asking the device failed";
        const std::string how =
            run.outcome == child::Run::Outcome::Answered ? "an unreadable reply" : child::endingOf(run);
        warning = "iOS probe of " + target.key + " failed (" + how + ")";
    }
    warnOnce(target, warning);
    target.details = std::move(details);
    return true;
}

// A phone that fails is asked again every pass for as long as it is plugged in:
// only the first failure, and a different one later, is worth a line.
void IosProbe::warnOnce(const ProbeTarget& target, const std::string& warning) {
    Warned now{DeviceProber::identityOf(target), warning};
    const auto [it, added] = warned_.try_emplace(target.key, now);
    if (!added && it->second.identity == now.identity && it->second.warning == now.warning) return;
    it->second = std::move(now);
    log::warn(warning);
}

}  // namespace tavrel::devices
