// Settings changes against a simulated dock that answers strictly in order, seed by
// seed. The seed draws how late each line is answered (in time, just late, much
// later than the reply time-out), what the dock echoes, which changes are asked for
// and when, and when the session starts anew while answers are still owed. Whatever
// it draws: at no moment do the settings lack a setting the dock lists; a change is
// reported saved only when the dock holds what it asked, not saved only when it does
// not; and once the dock has answered all, the view is what the dock holds.
//
// A failing seed is in the test's name (Seeds/InOrderDock.EndsAsTheDockIs/seed17) and
// in the message: run it again with --gtest_filter='*seed17'. TAVREL_SEEDS=first-last
// runs other seeds (the timing of a run is not part of its seed, so a seed that fails
// once may need a few runs to fail again).
#include "core/Log.h"
#include "session_harness_test.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

namespace sessiontest {
namespace {

using nlohmann::json;
using Outcome = DockSession::ConfigOutcome;

// Shorter still than the other tests' timings, so that many seeds run in every CI run.
DockSession::Timings seeded() {
    DockSession::Timings t = quick();
    t.replyTimeout = t.watchdog = 150ms;
    t.retryPause = 30ms;
    t.settle = 25ms;
    return t;
}

enum class Echo { Always, Never, AllButListings, AtRandom };

const char* describe(Echo echo) {
    switch (echo) {
    case Echo::Always: return "echoes every line";
    case Echo::Never: return "echoes no line";
    case Echo::AllButListings: return "echoes every line but 'settings_display'";
    case Echo::AtRandom: return "echoes lines at random";
    }
    return "?";
}

struct Step {
    enum class Kind { Name, Modes, NameAndModes, RefusedName, Restart };
    std::chrono::milliseconds after{0};  // since the step before
    Kind kind = Kind::Name;
    std::string name;
    std::vector<std::string> modes;
};

struct Script {
    Echo echo = Echo::Always;
    std::vector<Step> steps;

    std::string text() const {
        std::ostringstream out;
        out << "a dock that " << describe(echo) << "; then";
        for (const auto& step : steps) {
            out << " +" << step.after.count() << "ms ";
            switch (step.kind) {
            case Step::Kind::Name: out << "name " << step.name; break;
            case Step::Kind::RefusedName: out << "a name too long for the dock"; break;
            case Step::Kind::Modes: out << "modes"; break;
            case Step::Kind::NameAndModes: out << "name " << step.name << " and modes"; break;
            case Step::Kind::Restart: out << "restart"; break;
            }
            out << ";";
        }
        return out.str();
    }
};

Script scriptFor(unsigned seed, std::chrono::milliseconds timeout) {
    std::mt19937 random(seed);
    const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    Script script;
    script.echo = static_cast<Echo>(pick(4));
    const char* const names[] = {"Bench", "Shelf", "Desk", "Lab"};
    int restarts = 0;
    for (int i = 0; i < 8; ++i) {
        Step step;
        step.after = std::chrono::milliseconds(pick(static_cast<int>(timeout.count() * 5 / 2)));
        const int kind = pick(20);
        if (kind < 9) {
            step.kind = Step::Kind::Name;
        } else if (kind < 13) {
            step.kind = Step::Kind::Modes;
        } else if (kind < 15) {
            step.kind = Step::Kind::NameAndModes;
        } else if (kind < 17) {
            step.kind = Step::Kind::RefusedName;
        } else {
            step.kind = restarts < 2 ? Step::Kind::Restart : Step::Kind::Name;
            if (step.kind == Step::Kind::Restart) ++restarts;
        }
        step.name =
            step.kind == Step::Kind::RefusedName ? std::string(DockSim::kMaxNameBytes + 8, 'n') : names[pick(4)];
        for (int port = 0; port < 4; ++port) step.modes.push_back(pick(2) != 0 ? "charge_sync" : "charge");
        script.steps.push_back(std::move(step));
    }
    return script;
}

std::string modeWords(const std::vector<std::string>& modes) {
    std::string words;
    for (const auto& mode : modes) words += std::string(words.empty() ? "" : " ") + (mode == "charge_sync" ? "1" : "0");
    return words;
}

class InOrderDock : public SessionTest, public ::testing::WithParamInterface<unsigned> {
protected:
    // What a change asked for: key and value as the dock lists them.
    using Asked = std::map<std::string, std::string>;

    // Each loop turn: the settings never lack a setting the dock lists, once a session
    // has taken any; a session never lets go of them.
    void watch() {
        const auto& held = session->state().settings();
        if (held.empty()) {
            if (listed) ADD_FAILURE() << "the settings were emptied";
            return;
        }
        listed = true;
        for (const auto& [key, value] : dockSettings) {
            if (held.count(key) != 0 || lacked) continue;
            ADD_FAILURE() << "the settings lack " << key << " (" << held.size() << " held)";
            lacked = true;  // once is enough
        }
    }

    bool runWatching(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        return runUntil(
            [&] {
                watch();
                return done();
            },
            timeout);
    }

    // Checks the outcome against what the dock holds when it is reported: the dock
    // reads each line as it comes, so it has read every write of the change by then.
    DockSession::ConfigDone judge(Asked asked) {
        return [this, asked = std::move(asked)](Outcome outcome, const std::string& message) {
            const auto holds = dock->settings();
            ++outcomes[outcome];
            if (outcome == Outcome::Saved) {
                for (const auto& [key, value] : asked)
                    EXPECT_EQ(holds.at(key), value) << "reported saved, but the dock holds another " << key;
            } else if (outcome == Outcome::NotSaved) {
                std::set<std::string> named;
                std::istringstream keys(message);
                for (std::string key; std::getline(keys, key, ',');) named.insert(tavrel::cli::trim(key));
                for (const auto& key : named) {
                    ASSERT_TRUE(asked.count(key) != 0) << "reported not saved: " << message;
                    EXPECT_NE(holds.at(key), asked.at(key)) << "reported not saved, but the dock took " << key;
                }
            }
        };
    }

    // Nothing asked, nothing owed, for a few time-outs in a row.
    bool settled() {
        const bool quiet = !session->changing() && !session->commands().busy() &&
                           session->commands().waiting().empty() && !seam().rereadWanted() && dock->answersOwed() == 0;
        const auto now = std::chrono::steady_clock::now();
        if (!quiet) {
            quietSince.reset();
            return false;
        }
        if (!quietSince) quietSince = now;
        return now - *quietSince >= seeded().replyTimeout * 4;
    }

    std::map<std::string, std::string> dockSettings;
    bool listed = false;
    bool lacked = false;
    std::map<Outcome, int> outcomes;
    std::optional<std::chrono::steady_clock::time_point> quietSince;
};

TEST_P(InOrderDock, EndsAsTheDockIs) {
    const unsigned seed = GetParam();
    const auto timings = seeded();
    const Script script = scriptFor(seed, timings.replyTimeout);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + script.text());

    // The dock's own draws: each line's lateness and, at random, whether it is echoed.
    auto lateness = std::make_shared<std::mt19937>(seed * 7919u + 1u);
    const auto timeout = static_cast<double>(timings.replyTimeout.count());
    dock->setLatency([lateness, timeout](const std::string&) {
        std::uniform_real_distribution<double> share(0, 1);
        const double draw = share(*lateness);
        double timeOuts = 0;
        if (draw < 0.55) {
            timeOuts = 0.1 + share(*lateness) * 0.5;  // in time
        } else if (draw < 0.85) {
            timeOuts = 1.05 + share(*lateness) * 0.55;  // just late
        } else {
            timeOuts = 2 + share(*lateness) * 2;  // much later
        }
        return std::chrono::milliseconds(static_cast<int64_t>(timeOuts * timeout));
    });
    auto echoes = std::make_shared<std::mt19937>(seed * 104729u + 3u);
    switch (script.echo) {
    case Echo::Always: dock->setEchoed(nullptr); break;
    case Echo::Never: dock->setEchoed([](const std::string&) { return false; }); break;
    case Echo::AllButListings:
        dock->setEchoed([](const std::string& line) { return line != "settings_display"; });
        break;
    case Echo::AtRandom: dock->setEchoed([echoes](const std::string&) { return (*echoes)() % 2 == 0; }); break;
    }
    dock->setAnswersInOrder(true);
    dockSettings = dock->settings();
    // Every byte both ways in the log printed when the case fails; other tests in this
    // program count log lines.
    tavrel::log::setVerbose(true);
    const std::shared_ptr<void> quietAgain(nullptr, [](void*) { tavrel::log::setVerbose(false); });

    startSession(timings);
    for (const auto& step : script.steps) {
        runWatching([] { return false; }, step.after);
        if (step.kind == Step::Kind::Restart) {
            restartSession(timings);
            listed = false;
            continue;
        }
        // Modes are written only over a listing that says what the dock holds.
        const bool modesKnown = !session->state().setting("sync_chrg").empty();
        json config = json::object();
        Asked asked;
        const bool modes = modesKnown && (step.kind == Step::Kind::Modes || step.kind == Step::Kind::NameAndModes);
        if (!modes || step.kind != Step::Kind::Modes) {
            config["name"] = step.name;
            asked["local_name"] = step.name;
        }
        if (modes) {
            config["portModes"] = step.modes;
            asked["sync_chrg"] = modeWords(step.modes);
        }
        ASSERT_TRUE(session->applyConfig(config, judge(asked)));
    }
    ASSERT_TRUE(runWatching([&] { return settled(); }, 60s))
        << "never settled: " << (session->changing() ? "a change under way; " : "")
        << (session->commands().busy() ? "a command in flight; " : "") << session->commands().waiting().size()
        << " waiting; " << dock->answersOwed() << " answers owed";
    const auto holds = dock->settings();
    EXPECT_EQ(session->state().settings(), holds);
    const std::string local = holds.at("local_name");
    EXPECT_EQ(session->state().displayName(), local == "local" ? holds.at("product_name") : local);
    EXPECT_FALSE(log.contains("sync_chrg not written")) << log.str();
    RecordProperty("saved", outcomes[Outcome::Saved]);
    RecordProperty("notSaved", outcomes[Outcome::NotSaved]);
    RecordProperty("abandoned", outcomes[Outcome::Abandoned]);
}

// The seeds every run takes; TAVREL_SEEDS=first-last for others.
std::vector<unsigned> seeds() {
    unsigned first = 1;
    unsigned last = 24;
    if (const char* range = std::getenv("TAVREL_SEEDS")) {
        std::istringstream in(range);
        char dash = 0;
        in >> first >> dash >> last;
        if (!in || dash != '-' || last < first) {
            first = 1;
            last = 24;
        }
    }
    std::vector<unsigned> all;
    for (unsigned seed = first; seed <= last; ++seed) all.push_back(seed);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Seeds, InOrderDock, ::testing::ValuesIn(seeds()),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace sessiontest
