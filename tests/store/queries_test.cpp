// Reading the history back: per-dock lists, the upload cursor and the statistics.
#include "StoreFixture.h"

#include <future>

using namespace storetest;

// Writing 250 events to dock A, with one to dock B after every fiftieth, checks that a per-dock
// list keeps only the newest entries up to its limit, oldest first, and that another dock's rows
// never take a place in it.
TEST_F(StoreTest, PerDockListsHoldTheNewestOldestFirst) {
    auto store = openStore();
    for (int i = 1; i <= 250; ++i) {
        store->addEvent("A", eventOf("e" + std::to_string(i), i % 4));
        if (i % 50 == 0) store->addEvent("B", eventOf("other"));
    }
    // With a limit of 200 out of A's 250 events, the list starts at e51 (250 − 200 + 1); B's five
    // events are not counted against the limit.
    const json events = waitFor(*store, &Store::events, "A", 200);
    ASSERT_EQ(events.size(), 200u);
    EXPECT_EQ(events.front()["type"], "e51");
    // The last event is e250, whose port is 250 % 4 = 2; no dock time was given, so
    // sinceBootSeconds reads back as null rather than being left out.
    EXPECT_EQ(events.back(), json::parse(R"({"at":")" + storedTime(clock->wallSeconds()) +
                                         R"(","type":"e250","port":2,"sinceBootSeconds":null})"));
    EXPECT_EQ(waitFor(*store, &Store::events, "nobody", 200), json::array());

    // The first status has two ports and only a temperature on the board side, so its board row
    // has a null bus voltage.
    StatusRecord status = statusOf({portIn(3, "charging"), portIn(4, "standby")});
    status.temperatureC = 30.25;
    status.ports[0].currentA = 1.235;
    store->addStatus("A", status);
    // The 300 s gap means the two statuses carry different times: t0 for the first and t1 for the
    // second.
    clock->advance(300s);
    status = statusOf({portIn(3, "charged")});
    status.busVoltageV = 5;
    status.ports[0].energyWh = 2.5;
    store->addStatus("A", status);
    // t0 is worked back from the current clock, because both samples were stored at the clock's
    // time when each status arrived.
    const std::string t0 = storedTime(clock->wallSeconds() - 300), t1 = storedTime(clock->wallSeconds());
    // Filtering on port 3 returns both of its samples oldest first, and a field a status left
    // unset comes back as null. For example, the second status sets energy but no current.
    EXPECT_EQ(
        waitFor(*store, &Store::portSamples, "A", 3, 500),
        json::parse(
            R"([
        {"time":")" +
            t0 + R"(","port":3,"state":"charging","currentA":1.235,"energyWh":null,"batteryPercent":null,"device":null},
        {"time":")" +
            t1 +
            R"(","port":3,"state":"charged","currentA":null,"energyWh":2.5,"batteryPercent":null,"device":null}])"));
    // With no port given, all three port rows come back in the order they were written: port 3 and
    // port 4 at t0, then port 3 at t1. That is why index 1 is port 4.
    const json all = waitFor(*store, &Store::portSamples, "A", std::nullopt, 500);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1]["port"], 4);
    // A limit of 1 keeps the newest row, which is the last element of the full list.
    EXPECT_EQ(waitFor(*store, &Store::portSamples, "A", std::nullopt, 1), json::array({all[2]}));
    // Another dock's id reads nothing, also one that only starts like "A" before a NUL.
    for (const std::string& other : {std::string("nobody"), std::string("A\0zz", 4), std::string("A\0", 2)}) {
        // The id's size is printed because an id with an embedded NUL would look like "A" in a
        // failure message.
        EXPECT_EQ(waitFor(*store, &Store::portSamples, other, std::nullopt, 500), json::array()) << other.size();
        EXPECT_EQ(waitFor(*store, &Store::portSamples, other, 3, 500), json::array()) << other.size();
        EXPECT_EQ(waitFor(*store, &Store::environmentSamples, other, 60), json::array()) << other.size();
        EXPECT_EQ(waitFor(*store, &Store::events, other, 200), json::array()) << other.size();
    }
    // Environment samples come from the board part of each status, one per status here, each with
    // its own unset value read as null.
    EXPECT_EQ(waitFor(*store, &Store::environmentSamples, "A", 60), json::parse(R"([
        {"time":")" + t0 + R"(","temperatureC":30.25,"busVoltageV":null},
        {"time":")" + t1 + R"(","temperatureC":null,"busVoltageV":5.0}])"));
}

// An empty store reports empty lists and a cursor of zeros. Each later batch reports, per table,
// the highest id it handed out, and acknowledging that cursor moves the next batch past it.
TEST_F(StoreTest, PendingAndAcknowledgeWalkTheHistory) {
    auto store = openStore();
    // On an empty store each cursor member is 0, which marks nothing if it is sent back.
    EXPECT_EQ(waitFor(*store, &Store::pending, 500), json::parse(R"({"events":[],"portSamples":[],"boardSamples":[],
                                                   "cursor":{"events":0,"portSamples":0,"boardSamples":0}})"));
    for (int i = 1; i <= 5; ++i) store->addEvent("A", eventOf("e" + std::to_string(i), 0, i));
    StatusRecord status = statusOf({portIn(1, "charging")});
    status.hostAttached = true;
    store->addStatus("A", status);

    // A limit of 2 caps each list separately: two of the five events, and the single port and
    // board rows.
    const json first = waitFor(*store, &Store::pending, 2);
    const std::string t = storedTime(clock->wallSeconds());
    EXPECT_EQ(first["events"],
              json::parse(R"([{"id":1,"dockId":"A","at":")" + t + R"(","type":"e1","port":0,"sinceBootSeconds":1},
                                               {"id":2,"dockId":"A","at":")" +
                          t + R"(","type":"e2","port":0,"sinceBootSeconds":2}])"));
    EXPECT_EQ(
        first["portSamples"],
        json::parse(
            R"([{"id":1,"dockId":"A","time":")" + t +
            R"(","port":1,"state":"charging","currentA":null,"energyWh":null,"batteryPercent":null,"device":null}])"));
    EXPECT_EQ(first["boardSamples"], json::parse(R"([{"id":1,"dockId":"A","time":")" + t +
                                                 R"(","temperatureC":null,"busVoltageV":null,"hostAttached":true}])"));
    // The cursor holds the last id in each returned list: events stop at id 2, and each sample
    // table has only id 1.
    EXPECT_EQ(first["cursor"], json::parse(R"({"events":2,"portSamples":1,"boardSamples":1})"));

    waitFor(*store, &Store::markUploaded, first["cursor"]);
    const json second = waitFor(*store, &Store::pending, 2);
    EXPECT_EQ(second["events"][0]["id"], 3);
    // The next batch starts at event id 3 and ends at 4. Both sample tables have nothing left, so
    // their cursor members fall back to 0.
    EXPECT_EQ(second["cursor"], json::parse(R"({"events":4,"portSamples":0,"boardSamples":0})"));
    // The rows are read straight from the file, to show that only ids at or below the acknowledged
    // cursor were flagged.
    EXPECT_EQ(rows("SELECT id FROM events WHERE uploaded = 1"), json::parse("[[1],[2]]"));
}

// Each cursor is tried on a fresh file holding 10 events and 3 port samples. A number marks every
// id up to it, after rounding down and clamping to the ids that exist. A non-number member makes
// the whole call fail before anything is marked, even when another member is valid.
TEST_F(StoreTest, AcknowledgeReadsEveryMemberBeforeMarking) {
    struct Case {
        const char* cursor;
        std::int64_t markedEvents;       // events marked afterwards (ids 1..10 exist)
        std::int64_t markedPortSamples;  // port samples marked (ids 1..3 exist)
        bool throws;
    };
    // Examples: 7.9 marks ids 1 to 7, 1e300 and the largest unsigned 64-bit value mark all 10, and
    // negative values, zero, null or an absent member mark none.
    const Case cases[] = {
        {R"({"events":0})", 0, 0, false},
        {R"({"events":-5})", 0, 0, false},
        {R"({"events":null})", 0, 0, false},
        {R"({})", 0, 0, false},
        {R"({"events":7.9})", 7, 0, false},
        {R"({"events":1e300,"portSamples":2})", 10, 2, false},
        {R"({"events":18446744073709551615})", 10, 0, false},
        {R"({"events":-1e300,"portSamples":9223372036854775807})", 0, 3, false},
        {R"({"events":4,"portSamples":"3"})", 0, 0, true},
        {R"({"events":4,"boardSamples":[1]})", 0, 0, true},
        {R"({"events":true})", 0, 0, true},
    };
    for (const auto& c : cases) {
        // The database and its -wal and -shm side files are removed, so no marks from an earlier
        // case carry over.
        std::filesystem::remove(file);
        std::filesystem::remove(file.string() + "-wal");
        std::filesystem::remove(file.string() + "-shm");
        auto store = openStore();
        for (int i = 0; i < 10; ++i) store->addEvent("A", {});
        // Three statuses, each naming a different port, give port-sample ids 1 to 3.
        for (int port = 1; port <= 3; ++port) store->addStatus("A", statusOf({portIn(port)}));
        // A case expected to throw must not return normally. The error has to be the JSON
        // library's type_error, raised by reading a member as a number.
        if (c.throws) {
            try {
                waitFor(*store, &Store::markUploaded, json::parse(c.cursor));
                ADD_FAILURE() << c.cursor;
            } catch (const json::type_error& e) {
                EXPECT_NE(std::string(e.what()).find("type must be number, but is "), std::string::npos) << e.what();
            }
        } else {
            waitFor(*store, &Store::markUploaded, json::parse(c.cursor));
        }
        // Even the throwing cases that carry "events":4 must leave zero events marked, which shows
        // every member is read before any row changes.
        EXPECT_EQ(rows("SELECT count(*) FROM events WHERE uploaded = 1")[0][0], c.markedEvents) << c.cursor;
        EXPECT_EQ(rows("SELECT count(*) FROM port_samples WHERE uploaded = 1")[0][0], c.markedPortSamples) << c.cursor;
        EXPECT_EQ(rows("SELECT count(*) FROM board_samples WHERE uploaded = 1")[0][0], 0) << c.cursor;
    }
}

// Statistics report whether the store is open, its path, its file size and, for each table, the
// row count, the oldest and newest times and how many rows are not yet uploaded.
TEST_F(StoreTest, StatsCountRowsAndPending) {
    auto store = openStore();
    json stats = waitFor(*store, &Store::stats);
    EXPECT_EQ(stats["open"], true);
    EXPECT_EQ(stats["path"], file.string());
    for (const char* table : {"events", "port_samples", "board_samples"})
        EXPECT_EQ(stats[table], json::parse(R"({"rows":0,"oldest":null,"newest":null,"pending":0})")) << table;
    EXPECT_TRUE(stats["sizeBytes"].is_number_unsigned());

    const std::string t0 = storedTime(clock->wallSeconds());
    store->addEvent("A", {});
    clock->advance(90s);
    store->addEvent("A", {});
    store->addEvent("A", {});
    // Acknowledging only event id 1 leaves 2 of the 3 events pending.
    waitFor(*store, &Store::markUploaded, json{{"events", 1}});
    stats = waitFor(*store, &Store::stats);
    // The oldest time is the first event's, and the newest is 90 s later, shared by the last two
    // events.
    EXPECT_EQ(stats["events"],
              (json{{"rows", 3}, {"oldest", t0}, {"newest", storedTime(clock->wallSeconds())}, {"pending", 2}}));
    // Exactly nine top-level members are expected, so any key added to or dropped from the
    // statistics shows up here.
    EXPECT_EQ(stats.size(), 9u);

    // The file gone from under it: its size cannot be read.
    std::filesystem::remove(file);
    // Once the file is removed its size cannot be read, and sizeBytes becomes null instead of the
    // whole call failing.
    EXPECT_EQ(waitFor(*store, &Store::stats)["sizeBytes"], nullptr);
}

// Stored seconds that the clock type cannot represent read back as null wherever a time is shown:
// per-dock lists, pending batches and the statistics.
TEST_F(StoreTest, TimesTheClockCannotHoldReadAsNull) {
    auto store = openStore(0);
    // Pending writes are flushed first, so the rows inserted from a separate connection follow the
    // store's own rows in the file.
    store->flush();
    // Far beyond the clock's range, the last second it holds, and year 10000.
    execSql(file,
            "INSERT INTO events (dock_id, at, type, port) VALUES ('A', 9000000000000000000, 'far', 1);"
            "INSERT INTO events (dock_id, at, type, port) VALUES ('A', 9223372035, 'edge', 1);"
            "INSERT INTO events (dock_id, at, type, port) VALUES ('A', 253402300800, 'y10k', 1);"
            "INSERT INTO events (dock_id, at, type, port) VALUES ('A', -9000000000000000000, 'before', 1);"
            "INSERT INTO board_samples (dock_id, at) VALUES ('A', 253402300800);");
    // The four events come back in insertion order: far, edge, y10k, before.
    const json events = waitFor(*store, &Store::events, "A", 10);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["at"], nullptr);
    EXPECT_EQ(events[1]["at"], storedTime(9223372035)) << "the last whole second that fits reads as itself";
    EXPECT_EQ(events[2]["at"], nullptr);
    EXPECT_EQ(events[3]["at"], nullptr);
    EXPECT_EQ(waitFor(*store, &Store::pending, 10)["events"][0]["at"], nullptr);
    EXPECT_EQ(waitFor(*store, &Store::environmentSamples, "A", 10)[0]["time"], nullptr);
    // The oldest and newest events are the two far out-of-range rows, so both ends of the range
    // read as null.
    const json stats = waitFor(*store, &Store::stats);
    EXPECT_EQ(stats["events"]["oldest"], nullptr);
    EXPECT_EQ(stats["events"]["newest"], nullptr);
}

// A second connection takes the write lock with BEGIN IMMEDIATE, so the store's marking fails. The
// error reaches the caller, and no table is partly marked.
TEST_F(StoreTest, AFailedAcknowledgementMarksNothingAndSaysWhy) {
    auto store = openStore();
    for (int i = 0; i < 5; ++i) store->addEvent("A", {});
    store->addStatus("A", statusOf({portIn(1)}));
    store->flush();

    // Another program holds the file's write lock: the marking cannot be done.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::promise<std::string> failure;
    // The callback form hands the failure over as an exception_ptr, and rethrowing it turns it
    // into a message to compare.
    store->markUploaded({{"events", 3}, {"portSamples", 1}}, [&](json, std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
            failure.set_value("");
        } catch (const std::exception& e) {
            failure.set_value(e.what());
        }
    });
    // The message names the operation and then SQLite's own error text.
    EXPECT_EQ(failure.get_future().get(), "marking rows as uploaded: database is locked");
    // The blocking wrapper raises the same kind of failure as a runtime_error.
    EXPECT_THROW(waitFor(*store, &Store::markUploaded, json{{"boardSamples", 1}}), std::runtime_error);
    // Rolling back and closing releases the lock, so the retry below can succeed.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Events and port samples were both in the failed cursor, yet neither table has a marked row,
    // so the marking is all or nothing.
    EXPECT_EQ(rows("SELECT count(*) FROM events WHERE uploaded = 1"), json::parse("[[0]]"));
    EXPECT_EQ(rows("SELECT count(*) FROM port_samples WHERE uploaded = 1"), json::parse("[[0]]"));
    EXPECT_EQ(rows("SELECT count(*) FROM board_samples WHERE uploaded = 1"), json::parse("[[0]]"));

    // Once the file is free again the same cursor marks everything it covers.
    waitFor(*store, &Store::markUploaded, json{{"events", 3}, {"portSamples", 1}});
    // The retry marks event ids 1 to 3 and port sample 1, exactly what the cursor covers.
    EXPECT_EQ(rows("SELECT count(*) FROM events WHERE uploaded = 1"), json::parse("[[3]]"));
    EXPECT_EQ(rows("SELECT count(*) FROM port_samples WHERE uploaded = 1"), json::parse("[[1]]"));
}
