// DockSession: settings changes, sent behind an unlock and in front of a listing
// that reads the settings back.
#include "dock/DockSession.h"

#include <algorithm>

#include "core/Log.h"
#include "core/Text.h"
#include "dock/SettingsApply.h"

namespace tavrel {

using nlohmann::json;

bool DockSession::applyConfig(const json& config, ConfigDone done) {
    if (!link_) return false;
    // What a change under way writes may or may not have reached the dock yet.
    std::set<std::string> unsure = unsure_;
    if (change_)
        for (const auto& write : change_->writes) unsure.insert(write.first);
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
    for (const auto& write : plan.writes) change.writes.emplace_back(write.key, write.value);
    change_ = std::move(change);

    enqueue("settings_unlock", {}, 0);
    for (const auto& command : plan.commands) enqueue(command, {}, 0);
    Command readBack = settingsListing();
    readBack.onReply = [this, serial = changes_](const std::vector<std::string>& lines) {
        settingsReadBack(serial, lines);
    };
    readBack.onGiveUp = [this, serial = changes_] {
        if (change_ && change_->serial == serial) abandonChange("no answer to 'settings_display'");
    };
    queue_.push(std::move(readBack));
    pump();
    return true;
}

void DockSession::settingsReadBack(uint64_t serial, const std::vector<std::string>& lines) {
    const bool answered = takeListing(lines);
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
    for (const auto& [key, value] : change.writes) {
        if (settings::took({key, value}, state_.setting(key))) continue;
        if (!refused.empty()) refused += ", ";
        refused += key;
    }
    change.done(refused.empty() ? ConfigOutcome::Saved : ConfigOutcome::NotSaved, refused);
}

DockSession::Command DockSession::settingsListing() {
    Command read;
    read.text = "settings_display";
    // However late it comes, a listing tells what the dock holds.
    read.onLateReply = [this](const std::vector<std::string>& lines) { return takeListing(lines); };
    return read;
}

bool DockSession::takeListing(const std::vector<std::string>& lines) {
    // Only listed settings count as an answer. A line that reads as a setting is one:
    // the console queue has already kept the late answers of other lines out of it.
    auto listed = cli::parseSettings(lines);
    if (listed.empty()) return false;
    state_.setSettings(std::move(listed));
    // What the dock holds is known again.
    unsure_.clear();
    rereadWanted_ = false;
    rereadTries_ = 0;
    rereadWait_ = 0;
    return true;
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
    for (const auto& [key, value] : change.writes) {
        const std::string text = "settings_set " + key + " " + value;
        const bool queued =
            std::any_of(waiting.begin(), waiting.end(), [&](const Command& command) { return command.text == text; });
        if (queued) continue;
        unsure_.insert(key);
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
    Command read = settingsListing();
    read.quiet = true;
    read.onReply = [this](const std::vector<std::string>& lines) {
        if (!takeListing(lines)) rereadFailed();
        startStream();
    };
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
