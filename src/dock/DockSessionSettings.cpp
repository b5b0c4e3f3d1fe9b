// DockSession: settings changes, sent behind an unlock and in front of a listing
// that reads the settings back.
#include "dock/DockSession.h"

#include <algorithm>

#include "core/Log.h"
#include "core/Text.h"
#include "dock/SettingsApply.h"

namespace tavrel {

using nlohmann::json;

namespace {

const char* const kListingCommand = "settings_display";

}  // namespace

bool DockSession::applyConfig(const json& config, ConfigDone done) {
    if (!link_) return false;
    // What a change under way writes may or may not have reached the dock yet. Out of
    // step, the listing held may be older than writes of before this session: every
    // value named is written.
    std::set<std::string> unsure;
    for (const auto& doubted : unsure_) unsure.insert(doubted.first);
    if (change_)
        for (const auto& write : change_->writes) unsure.insert(write.key);
    if (!queue_.inStep()) unsure.insert(settings::kWrittenKeys.begin(), settings::kWrittenKeys.end());
    const settings::Plan plan = settings::plan(config, state_, unsure);

    if (plan.intervalMs) {
        state_.setStreamIntervalMs(*plan.intervalMs);
        // The watchdog starts the stream again at the new interval.
        stopStream();
    }
    if (plan.commands.empty()) {
        // Before the caller answers its client, so the change is announced first.
        done(ConfigOutcome::Saved, "");
        return true;
    }
    // The commands wait out the pause after this "q" (or after the interval's).
    stopStream();
    quitUnaskedStream();

    abandonChange("a newer change replaced it");
    queue_.clear();
    Change change;
    change.serial = ++changes_;
    change.done = std::move(done);
    for (const auto& write : plan.writes) change.writes.push_back({write, ++settingsLines_});
    change_ = std::move(change);

    // Their answers are not read, but may tell that the dock is out of step.
    const auto note = [this](const std::vector<std::string>& lines) { noteOthersAnswer(lines); };
    enqueue("settings_unlock", note, 0);
    for (const auto& command : plan.commands) enqueue(command, note, 0);
    const uint64_t serial = changes_;
    Command readBack = settingsListing([this, serial](uint64_t number, const std::vector<std::string>& lines) {
        settingsReadBack(serial, number, lines);
    });
    readBack.onGiveUp = [this, serial] {
        if (!change_ || change_->serial != serial) return;
        abandonChange(change_->passedOver ? "the listings that came lack what it wrote, and may be older than it"
                                          : "no answer to 'settings_display'");
    };
    // Out of step, the dock may still owe listings of lines written before: one that
    // lacks a value written may be older than the write, so it judges nothing. It still
    // tells what the dock held, and the read-back waits on for one that holds them all.
    readBack.owns = [this, serial](const std::vector<std::string>& lines) {
        if (queue_.inStep() || !change_ || change_->serial != serial || holdsAll(*change_, lines)) return true;
        change_->passedOver = true;
        return false;
    };
    queue_.push(std::move(readBack));
    pump();
    return true;
}

void DockSession::settingsReadBack(uint64_t serial, uint64_t number, const std::vector<std::string>& lines) {
    const bool answered = takeListing(lines, number);
    // A listing for a change that was given up on still tells what the dock holds.
    if (!change_ || change_->serial != serial) {
        startStream();
        return;
    }
    Change change = std::move(*change_);
    change_.reset();
    if (!answered) {
        // The writes went out; a dock that restarted meanwhile may hold them or not. The
        // settings are read again (and the stream started) at the next watchdog tick.
        doubtWritten(change);
        change.done(ConfigOutcome::NotSaved, "the dock did not answer");
        return;
    }
    startStream();
    std::string refused;
    for (const auto& write : change.writes) {
        if (settings::took(write, state_.setting(write.key))) continue;
        if (!refused.empty()) refused += ", ";
        refused += write.key;
    }
    change.done(refused.empty() ? ConfigOutcome::Saved : ConfigOutcome::NotSaved, refused);
}

CommandQueue::ListingPart DockSession::listingPart(const std::string& line) {
    if (line == kListingCommand) return CommandQueue::ListingPart::Head;
    if (cli::isSettingLine(line)) return CommandQueue::ListingPart::Entry;
    return CommandQueue::ListingPart::None;
}

DockSession::Command DockSession::settingsListing(ListingReply onReply) {
    Command read;
    read.text = kListingCommand;
    const uint64_t number = ++settingsLines_;
    read.onReply = [onReply = std::move(onReply), number](const std::vector<std::string>& lines) {
        onReply(number, lines);
    };
    // However late it comes, a listing tells what the dock holds.
    read.onLateListing = [this, number](const std::vector<std::string>& lines) { takeListing(lines, number); };
    return read;
}

bool DockSession::takeListing(const std::vector<std::string>& lines, uint64_t number) {
    // The console queue hands over nothing else as a listing; what lists no setting is
    // an answer without one, and leaves the settings as they are.
    auto listed = cli::parseSettings(lines);
    if (listed.empty()) return false;
    // Each listing tells what the dock held when it sent it, and the dock sends them in
    // the order they were asked for: the last one is what it holds.
    state_.setSettings(std::move(listed));
    // Writes asked for before this listing show in it; of later ones, and for a listing
    // the session cannot place, nothing is known yet.
    std::erase_if(unsure_, [number](const auto& doubted) { return doubted.second < number; });
    if (unsure_.empty()) {
        rereadWanted_ = false;
        rereadTries_ = 0;
        rereadWait_ = 0;
    }
    return true;
}

bool DockSession::holdsAll(const Change& change, const std::vector<std::string>& lines) {
    const auto listed = cli::parseSettings(lines);
    return std::all_of(change.writes.begin(), change.writes.end(), [&listed](const Write& write) {
        const auto it = listed.find(write.key);
        return it != listed.end() && settings::took(write, it->second);
    });
}

void DockSession::abandonChange(const std::string& why) {
    if (!change_) return;
    Change change = std::move(*change_);
    change_.reset();
    doubtWritten(change);
    change.done(ConfigOutcome::Abandoned, why);
}

void DockSession::doubtWritten(const Change& change) {
    // A write that went out may have reached the dock: until the settings are read
    // again, the listing no longer tells what it holds. One still queued never will.
    const auto& waiting = queue_.waiting();
    for (const auto& write : change.writes) {
        const std::string text = settings::command(write);
        const bool queued =
            std::any_of(waiting.begin(), waiting.end(), [&](const Command& command) { return command.text == text; });
        if (queued) continue;
        uint64_t& number = unsure_[write.key];
        number = std::max(number, write.number);
        rereadWanted_ = true;
        // At the next tick, however long the tries before have been put off.
        rereadWait_ = 0;
    }
}

void DockSession::rereadSettings() {
    if (!rereadWanted_ || !link_ || change_ || consoleActive()) return;
    if (queue_.busy() || !queue_.waiting().empty()) return;
    if (rereadWait_ > 0) {
        --rereadWait_;
        return;
    }
    // Asked again until a listing comes; the stream runs in between, and the listing
    // waits for the dock to leave it. A try the dock leaves unanswered is counted like
    // an empty one, not warned about each time.
    stopStream();
    Command read = settingsListing([this](uint64_t number, const std::vector<std::string>& lines) {
        if (!takeListing(lines, number)) rereadFailed();
        startStream();
    });
    read.quiet = true;
    read.onGiveUp = [this] {
        rereadFailed();
        startStream();
    };
    queue_.push(std::move(read));
    pump();
}

void DockSession::rereadFailed() {
    if (++rereadTries_ == kRereadTriesBeforeWarning)
        log::warn("Dock " + text::printable(id_) + ": no settings listing after " +
                  std::to_string(kRereadTriesBeforeWarning) + " tries; still asking");
    // A dock that keeps not listing is asked less and less often.
    int32_t ticks = 1;
    for (int32_t tries = kRereadTriesBeforeWarning; tries <= rereadTries_ && ticks < kRereadMostTicks; ++tries)
        ticks *= 2;
    rereadWait_ = ticks - 1;
}

}  // namespace tavrel
