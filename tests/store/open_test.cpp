// Opening the history file: its format, the failures that leave the service
// without history, and the retention pass.
#include "StoreFixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <utility>

#include "store/Database.h"
#include "support/CapturedLog.h"

using namespace storetest;

namespace {

// Runs the open in a child without root's rights, so file permissions count.
// Returns the reason of the failure, or "" when it opened.
std::string openAsNobody(const std::filesystem::path& path) {
    // The pipe carries the child's answer back to the parent; the child writes nothing at all when
    // the open succeeds, so an empty string means it opened.
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "pipe failed";
    // The open runs in a forked child so that only the child gives up root's rights, and the
    // parent keeps the rights it needs to clean up the temporary folder.
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        // The group is set before the user, because once the user id is given up the process can
        // no longer change its group; a child that is not root keeps its own rights.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        tavrel::store::Options o;
        o.path = path;
        tavrel::store::Store store(o);
        std::string error;
        // The reason is prefixed with "failed: " so that a failure with an empty error text still
        // differs from success.
        const std::string answer = store.open(error) ? "" : "failed: " + error;
        if (write(pipeFds[1], answer.data(), answer.size()) < 0) _exit(3);
        // _exit skips the exit handlers and static destructors the child inherited from the test
        // process, which belong to the parent.
        _exit(0);
    }
    // The parent closes its own write end, so the read loop below sees end of file once the child
    // has exited and no writer is left.
    close(pipeFds[1]);
    std::string answer;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    // Reaps the child so it does not stay behind as a zombie; its exit status is not examined.
    waitpid(pid, &status, 0);
    return answer;
}

// What a path names, as a test compares it before and after.
std::string describe(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status reports a link as a link rather than following it, and the error_code makes a
    // missing path come back as not_found instead of throwing.
    switch (std::filesystem::symlink_status(path, ec).type()) {
    case std::filesystem::file_type::not_found: return "nothing";
    // Gives the link's target text as written, not resolved, so a test sees it if the link is
    // retargeted.
    case std::filesystem::file_type::symlink: return "a link to " + std::filesystem::read_symlink(path).string();
    case std::filesystem::file_type::directory: return "a folder";
    case std::filesystem::file_type::fifo: return "a fifo";
    case std::filesystem::file_type::regular:
        // The size is part of the text, so a file that grew or shrank compares different before
        // and after.
        return "a file of " + std::to_string(std::filesystem::file_size(path)) + " bytes";
    default: return "something else";
    }
}

// describe, with a regular file's content.
std::string fingerprint(const std::filesystem::path& path) {
    std::string text = describe(path);
    // symlink_status again, so a link is never followed into its target here; a target such as
    // "elsewhere" gets fingerprinted under its own path.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) {
        std::ifstream in(path, std::ios::binary);
        // Hashes the whole content, so a changed byte with an unchanged size still shows up in the
        // comparison.
        text += ", content " + std::to_string(std::hash<std::string>()(
                                   std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())));
    }
    return text;
}

// Another program reading the history: a child process that opens the file
// and holds a read transaction when told to, until told to end it or killed.
// Start it while this process has no history open and no store's thread runs:
// a child that inherits SQLite's note of a file open here takes no locks of its
// own on it, and one forked while another thread holds a lock may hang on it.
class OtherProgram {
public:
    // Two pipes: "down" carries one-character commands to the child, and "up" carries its
    // one-character answer, 'y' or 'n'.
    explicit OtherProgram(const std::filesystem::path& file) {
        int down[2];
        int up[2];
        if (pipe(down) != 0 || pipe(up) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        // The child never returns from serve, so the code after the if runs only in the parent.
        pid = fork();
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            // Each side closes the ends it does not use, so that the child's read returns end of
            // file once the parent closes "to".
            serve(file.c_str(), down[0], up[1]);
        }
        close(down[0]);
        close(up[1]);
        to = down[1];
        from = up[0];
    }
    // The child is killed and reaped before the pipes are closed, so no child is left waiting on a
    // command that will never come.
    ~OtherProgram() {
        kill();
        if (to >= 0) close(to);
        if (from >= 0) close(from);
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    // Opens the file and reads in a transaction it keeps open.
    bool beginReading() { return ask('b'); }
    // Ends the read; the file stays open.
    bool endReading() { return ask('e'); }
    // Closes the child's connection; a later beginReading opens the file afresh.
    bool closeFile() { return ask('c'); }
    void kill() {
        // pid is -1 when the pipes or fork failed, or after an earlier kill, so calling this
        // twice, from a test case and then from the destructor, is harmless.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        // Waiting reaps the child and ensures it has let go of the file before the test goes on.
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

private:
    // Handles one command per byte read, until the parent closes the pipe; each command gets
    // exactly one answer byte.
    [[noreturn]] static void serve(const char* file, int in, int out) {
        sqlite3* db = nullptr;
        char command = 0;
        while (read(in, &command, 1) == 1) {
            bool ok = false;
            // Opens the file only on the first 'b' and reuses the connection afterwards. The
            // SELECT is needed because a deferred BEGIN takes no read lock until the transaction
            // first reads.
            if (command == 'b')
                ok = (db != nullptr || sqlite3_open(file, &db) == SQLITE_OK) &&
                     sqlite3_exec(db, "BEGIN; SELECT count(*) FROM docks", nullptr, nullptr, nullptr) == SQLITE_OK;
            // Ends the read transaction but keeps the connection, and with it the shared-memory
            // index, open.
            if (command == 'e') ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
            // exchange leaves db null, so a later 'b' reopens the file instead of using a closed
            // handle.
            if (command == 'c') ok = sqlite3_close(std::exchange(db, nullptr)) == SQLITE_OK;
            const char answer = ok ? 'y' : 'n';
            // If the parent has gone away, the answer cannot be written and the loop stops.
            if (write(out, &answer, 1) != 1) break;
        }
        // _exit, so the child does not run the test process's exit handlers.
        _exit(0);
    }
    bool ask(char command) {
        char answer = 0;
        // Short-circuits without writing when there is no child. The blocking read makes each call
        // wait until the child has acted on the command.
        return pid > 0 && write(to, &command, 1) == 1 && read(from, &answer, 1) == 1 && answer == 'y';
    }

    // -1 for the pid and both descriptors means there is nothing to kill or close.
    pid_t pid = -1;
    int to = -1;
    int from = -1;
};

}  // namespace

TEST_F(StoreTest, CreatesTheFileWithItsSchema) {
    auto store = openStore();
    ASSERT_TRUE(store->isOpen());
    // The file is left in write-ahead-log mode, which later tests rely on for readers that run
    // alongside the store.
    EXPECT_EQ(rows("PRAGMA journal_mode"), json::parse(R"([["wal"]])"));
    // user_version holds the schema number; a file that says 2 is refused in
    // LeavesAFileOfANewerVersionAsItIs.
    EXPECT_EQ(rows("PRAGMA user_version"), json::parse("[[1]]"));

    // name, type, not null, default, primary key of every column.
    const char* columns =
        "SELECT m.name, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk FROM sqlite_master m, "
        "pragma_table_info(m.name) p WHERE m.type = 'table' AND m.name != 'sqlite_sequence' ORDER BY m.rowid, p.cid";
    // dflt_value is the default's SQL text, which is why the uploaded columns show the string "0";
    // sqlite_sequence is left out of this query since AUTOINCREMENT creates it.
    EXPECT_EQ(rows(columns), json::parse(R"([
        ["docks","dock_id","TEXT",0,null,1], ["docks","serial_number","TEXT",0,null,0],
        ["docks","model","TEXT",0,null,0], ["docks","name","TEXT",0,null,0],
        ["docks","first_seen","INTEGER",1,null,0], ["docks","last_seen","INTEGER",1,null,0],
        ["events","id","INTEGER",0,null,1], ["events","dock_id","TEXT",1,null,0], ["events","at","INTEGER",1,null,0],
        ["events","type","TEXT",1,null,0], ["events","port","INTEGER",1,null,0],
        ["events","since_boot","INTEGER",0,null,0], ["events","uploaded","INTEGER",1,"0",0],
        ["port_samples","id","INTEGER",0,null,1], ["port_samples","dock_id","TEXT",1,null,0],
        ["port_samples","at","INTEGER",1,null,0], ["port_samples","port","INTEGER",1,null,0],
        ["port_samples","state","TEXT",0,null,0], ["port_samples","current_ma","INTEGER",0,null,0],
        ["port_samples","energy_wh","REAL",0,null,0], ["port_samples","battery_percent","INTEGER",0,null,0],
        ["port_samples","device_name","TEXT",0,null,0], ["port_samples","uploaded","INTEGER",1,"0",0],
        ["board_samples","id","INTEGER",0,null,1], ["board_samples","dock_id","TEXT",1,null,0],
        ["board_samples","at","INTEGER",1,null,0], ["board_samples","temperature_c","REAL",0,null,0],
        ["board_samples","bus_voltage_v","REAL",0,null,0], ["board_samples","host_attached","INTEGER",0,null,0],
        ["board_samples","uploaded","INTEGER",1,"0",0]])"));

    // The specified indexes, each on its columns.
    const char* indexes =
        "SELECT m.name, group_concat(i.name, ',') FROM sqlite_master m, pragma_index_info(m.name) i "
        "WHERE m.type = 'index' AND m.sql IS NOT NULL GROUP BY m.name ORDER BY m.name";
    // The filter "sql IS NOT NULL" drops the indexes SQLite makes by itself for primary keys. Each
    // expected index is looked up with find, so extra indexes and their order do not matter here.
    const json found = rows(indexes);
    // Each pair names an index and its columns in index order, as group_concat joined them.
    for (const char* expected :
         {R"(["events_by_time","dock_id,at"])", R"(["events_pending","uploaded,id"])",
          R"(["port_samples_by_time","dock_id,at"])", R"(["port_samples_pending","uploaded,id"])",
          R"(["board_samples_by_time","dock_id,at"])", R"(["board_samples_pending","uploaded,id"])"}) {
        EXPECT_NE(std::find(found.begin(), found.end(), json::parse(expected)), found.end()) << expected;
    }
    // The service's own indexes keep the names files made by earlier builds have.
    EXPECT_EQ(rows("SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                   "AND name NOT LIKE '%_time' AND name NOT LIKE '%_pending' ORDER BY name"),
              json::parse(R"sql([
        ["CREATE INDEX board_samples_by_at ON board_samples(at)"],
        ["CREATE INDEX board_samples_by_dock ON board_samples(dock_id, id)"],
        ["CREATE INDEX events_by_at ON events(at)"],
        ["CREATE INDEX events_by_dock ON events(dock_id, id)"],
        ["CREATE INDEX port_samples_by_at ON port_samples(at)"],
        ["CREATE INDEX port_samples_by_dock ON port_samples(dock_id, id)"],
        ["CREATE INDEX port_samples_by_port ON port_samples(dock_id, port, id)"]])sql"));
    // Row ids are never reused.
    EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE sql LIKE '%AUTOINCREMENT%' ORDER BY name"),
              json::parse(R"([["board_samples"],["events"],["port_samples"]])"));
    // The created file must pass SQLite's own consistency check.
    EXPECT_EQ(rows("PRAGMA integrity_check"), json::parse(R"([["ok"]])"));
}

// The first two events take ids 1 and 2. Deleting them leaves the AUTOINCREMENT counter at 2, so
// the next id must be 3. With user_version reset to 0, the reopen must set the version again
// without rebuilding the tables or their counters.
TEST_F(StoreTest, ReopeningKeepsRowsAndIds) {
    {
        auto store = openStore();
        // The scope ends with the store destroyed, so both events are in the file before execSql
        // deletes them.
        store->addEvent("A", eventOf("attach"));
        store->addEvent("A", eventOf("detach"));
    }
    // Empties the table and resets the schema number to 0 behind the store's back.
    execSql(file, "DELETE FROM events; PRAGMA user_version=0;");
    auto store = openStore();
    store->addEvent("A", eventOf("attach"));
    EXPECT_EQ(rows("SELECT id FROM events"), json::parse("[[3]]"));
    EXPECT_EQ(rows("PRAGMA user_version"), json::parse("[[1]]"));
}

TEST_F(StoreTest, LeavesAFileOfANewerVersionAsItIs) {
    // A later version's file: its own tables, a port_samples of another shape.
    std::filesystem::create_directories(file.parent_path());
    // DELETE journal mode, so a "-wal" beside the file afterwards could only have come from the
    // store.
    execSql(file,
            "PRAGMA journal_mode=DELETE; CREATE TABLE port_samples (id INTEGER PRIMARY KEY, sample BLOB NOT NULL); "
            "CREATE TABLE later (x); PRAGMA user_version=2;");
    // Taken byte for byte, so any write by the refused open shows in the comparison below.
    const std::string before = tavtest::readFile(file);
    tavrel::store::Store store(options(), clocks());
    std::string error;
    EXPECT_FALSE(store.open(error));
    // The error names the file and the schema number it found.
    EXPECT_EQ(error, file.string() + " was written by a newer version (schema 2)");
    EXPECT_FALSE(store.isOpen());
    EXPECT_EQ(tavtest::readFile(file), before);
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
}

// Writes 4096 bytes of 'x', which SQLite refuses as not a database.
TEST_F(StoreTest, RefusesWhatCannotHoldAHistory) {
    // Not a database.
    tavtest::writeFile(file, std::string(4096, 'x'));
    {
        tavrel::store::Store store(options(), clocks());
        std::string error;
        EXPECT_FALSE(store.open(error));
        // The error is the path followed by SQLite's own message.
        EXPECT_EQ(error, file.string() + ": file is not a database");
        EXPECT_FALSE(store.isOpen());
        // Closed: writes are skipped, queries give their empty answers.
        store.addEvent("A", eventOf("attach"));
        store.addStatus("A", statusOf({portIn(1, "charging")}));
        // Queries still complete; they answer with empty results instead of failing.
        EXPECT_EQ(waitFor(store, &Store::events, "A", 10), json::array());
        EXPECT_EQ(waitFor(store, &Store::pending, 10),
                  json::parse(R"({"events":[],"portSamples":[],"boardSamples":[],"cursor":{}})"));
        // stats still reports the configured options; with no file open it has no table figures.
        EXPECT_EQ(waitFor(store, &Store::stats), (json{{"path", file.string()},
                                                       {"retentionDays", 30},
                                                       {"portIntervalSeconds", 60},
                                                       {"boardIntervalSeconds", 300},
                                                       {"open", false}}));
        // markUploaded must still call back, or waitFor would not return.
        waitFor(store, &Store::markUploaded, json{{"events", 5}});
        store.maintain();
    }
    // The refused file is left exactly as it was.
    EXPECT_EQ(tavtest::readFile(file), std::string(4096, 'x'));

    // A file where the folder should be.
    tavtest::writeFile(dir / "plain", "x");
    // The store creates missing folders for the path, but here a plain file stands where a folder
    // is needed.
    tavrel::store::Options o = options();
    o.path = dir / "plain" / "sub" / "history.sqlite";
    tavrel::store::Store store(o, clocks());
    std::string error;
    EXPECT_FALSE(store.open(error));
    // The reason is the system's text for the failed mkdir.
    EXPECT_EQ(error, "cannot create " + (dir / "plain" / "sub").string() + ": Not a directory");
    // Nothing is created in place of the failed folder.
    EXPECT_FALSE(std::filesystem::exists(dir / "plain" / "sub"));
}

TEST_F(StoreTest, RefusesAFileOrFolderItMayNotWrite) {
    // nobody must be able to reach the folder to meet the permissions under test.
    chmod(dir.path().c_str(), 0755);
    const auto readOnlyFile = dir / "ro" / "history.sqlite";
    { auto store = openStore(); }
    std::filesystem::create_directories(dir / "ro");
    std::filesystem::copy_file(file, readOnlyFile);
    // The folder is writable by anyone, so the refusal comes from the file's 0444 mode and not
    // from the folder.
    chmod((dir / "ro").c_str(), 0777);
    chmod(readOnlyFile.c_str(), 0444);
    // SQLite opens such a file read-only, and the store's first write fails with this message.
    EXPECT_EQ(openAsNobody(readOnlyFile),
              "failed: " + readOnlyFile.string() + ": attempt to write a readonly database");

    std::filesystem::create_directories(dir / "locked");
    // With a 0555 folder SQLite cannot create the file inside it.
    chmod((dir / "locked").c_str(), 0555);
    EXPECT_EQ(openAsNobody(dir / "locked" / "history.sqlite"),
              "failed: " + (dir / "locked" / "history.sqlite").string() +
                  ": unable to open database file (Permission denied)");
    // One level deeper, it is the store's own mkdir that fails, with its own wording.
    EXPECT_EQ(openAsNobody(dir / "locked" / "deeper" / "history.sqlite"),
              "failed: cannot create " + (dir / "locked" / "deeper").string() + ": Permission denied");
}

TEST_F(StoreTest, ABareFileNameLivesInTheWorkingDirectory) {
    // Kept so the working directory can be restored before other tests run.
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    tavrel::store::Options o;
    o.path = "history.sqlite";
    {
        // A relative path is taken from the working directory at the time of the open.
        tavrel::store::Store store(o, clocks());
        std::string error;
        EXPECT_TRUE(store.open(error)) << error;
        store.addEvent("A", eventOf("attach"));
    }
    // Restored before the read, so the file is found by its full path and not by chance.
    std::filesystem::current_path(before);
    EXPECT_EQ(readRows(dir / "history.sqlite", "SELECT type FROM events"), json::parse(R"([["attach"]])"));
}

TEST_F(StoreTest, RetentionPurgesOldRowsAtOpenAndHourly) {
    // All times below count from the fixed wall clock of ManualClock.
    const std::int64_t now = clock->wallSeconds();
    const std::int64_t day = 86400;
    {
        auto store = openStore();
        // Creates dock A through the store itself, so the docks table holds a row that the purge
        // must keep.
        store->noteDock("A", {});
    }
    std::string plant;
    for (const char* table : {"events", "port_samples", "board_samples"}) {
        // events and port_samples have NOT NULL columns besides dock_id and at, so the inserts
        // must fill them.
        const std::string extra = std::string(table) == "events"         ? ", type, port"
                                  : std::string(table) == "port_samples" ? ", port"
                                                                         : "";
        const std::string values = std::string(table) == "events"         ? ", '', 0"
                                   : std::string(table) == "port_samples" ? ", 1"
                                                                          : "";
        // Three rows per table: 31 days old, exactly 30 days old, and one day old.
        for (std::int64_t at : {now - 31 * day, now - 30 * day, now - day})
            plant += std::string("INSERT INTO ") + table + " (dock_id, at" + extra + ") VALUES ('A', " +
                     std::to_string(at) + values + ");";
    }
    execSql(file, plant);

    // At open: the row a month and a day old goes; the one exactly at the cutoff stays.
    auto store = openStore();
    for (const char* table : {"events", "port_samples", "board_samples"})
        EXPECT_EQ(rows(std::string("SELECT at FROM ") + table + " ORDER BY at"), (json{{now - 30 * day}, {now - day}}))
            << table;
    EXPECT_EQ(rows("SELECT count(*) FROM docks"), json::parse("[[1]]"));

    // Within the hour nothing is purged, also when the wall clock jumps.
    clock->wall += std::chrono::hours(48);
    clock->steady += std::chrono::minutes(59);
    store->maintain();
    EXPECT_EQ(rows("SELECT count(*) FROM events"), json::parse("[[2]]"));
    // An hour on the steady clock is due, even with the wall clock set back.
    clock->wall -= std::chrono::hours(48);
    clock->steady += std::chrono::minutes(1);
    clock->wall += std::chrono::seconds(1);
    store->maintain();
    EXPECT_EQ(rows("SELECT at FROM events"), (json{{now - day}}));
    // Docks are never aged out.
    EXPECT_EQ(rows("SELECT count(*) FROM docks"), json::parse("[[1]]"));
    // The checkpoint leaves nothing in the log.
    EXPECT_EQ(std::filesystem::file_size(file.string() + "-wal"), 0u);
}

TEST_F(StoreTest, RetentionZeroKeepsEverything) {
    { auto store = openStore(0); }
    // 4000 days old, far beyond any retention, so only a retention of 0 can keep it.
    const std::int64_t old = clock->wallSeconds() - 4000 * 86400LL;
    execSql(file, "INSERT INTO events (dock_id, at, type, port) VALUES ('A', " + std::to_string(old) + ", '', 0)");
    auto store = openStore(0);
    // Three passes of two steady hours each make every maintain due, and still nothing is purged.
    for (int i = 0; i < 3; ++i) {
        clock->advance(std::chrono::hours(2));
        store->maintain();
    }
    EXPECT_EQ(rows("SELECT count(*) FROM events"), json::parse("[[1]]"));
}

TEST_F(StoreTest, ThePathIsAlwaysTheNameOfAFile) {
    const auto before = std::filesystem::current_path();
    // The names are relative, so they land in the temporary folder.
    std::filesystem::current_path(dir.path());
    // Names SQLite would otherwise read as a memory database or a URI.
    const std::pair<const char*, const char*> names[] = {
        {":memory:", ":memory:"},
        {"file:x?mode=memory", "file:x?mode=memory"},
        {"file:/a?b.sqlite", "file:/a?b.sqlite"},
    };
    // Each name is opened twice, and the second round must see the first round's event.
    for (const auto& [given, onDisk] : names) {
        tavrel::store::Options o;
        o.path = given;
        for (int round = 0; round < 2; ++round) {
            tavrel::store::Store store(o, clocks());
            std::string error;
            ASSERT_TRUE(store.open(error)) << given << ": " << error;
            store.addEvent("A", eventOf("attach"));
            // Kept across a restart, so it was a file all along.
            EXPECT_EQ(waitFor(store, &Store::events, "A", 10).size(), round + 1u) << given;
            // stats echoes the path as it was given, not a resolved form.
            EXPECT_EQ(waitFor(store, &Store::stats)["path"], given);
        }
        // dir / "file:/a?b.sqlite" is a folder "file:" holding "a?b.sqlite", so the name was taken
        // as a plain relative path.
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / onDisk)) << given;
    }
    std::filesystem::current_path(before);
    // A URI reading would have put the file at /a.
    EXPECT_FALSE(std::filesystem::exists("/a")) << "a URI's path is not where the history goes";
}

TEST_F(StoreTest, OneStorePerFile) {
    auto first = openStore();
    first->addEvent("A", eventOf("attach"));
    tavrel::store::Store second(options(), clocks());
    std::string error;
    // The first store holds the file, so the second is refused at once rather than sharing it.
    EXPECT_FALSE(second.open(error));
    EXPECT_EQ(error, file.string() + " is in use by another tavrel");
    EXPECT_FALSE(second.isOpen());
    // The refused open does not disturb the first store's writes.
    EXPECT_EQ(waitFor(*first, &Store::events, "A", 10).size(), 1u);
    first.reset();
    // Free again once the first has closed it.
    EXPECT_TRUE(second.open(error)) << error;
}

TEST_F(StoreTest, SaysSoBeforeIndexingALongHistory) {
    // A file from a build without our own indexes, with rows in it.
    std::filesystem::create_directories(file.parent_path());
    // A port_samples table in the current shape with a row, but without the service's indexes, and
    // user_version 0.
    execSql(file,
            "CREATE TABLE port_samples (id INTEGER PRIMARY KEY AUTOINCREMENT, dock_id TEXT NOT NULL, at INTEGER NOT "
            "NULL, port INTEGER NOT NULL, state TEXT, current_ma INTEGER, energy_wh REAL, battery_percent INTEGER, "
            "device_name TEXT, uploaded INTEGER NOT NULL DEFAULT 0);"
            "INSERT INTO port_samples (dock_id, at, port) VALUES ('A', 1, 1);");
    // The expected warning line, with the log level padded as the log writes it.
    const std::string line = "WARN  History: indexing " + file.string() + "; this may take a while";
    {
        tavtest::CapturedLog log;
        auto store = openStore();
        // flush makes sure all queued work has run before the log is counted.
        store->flush();
        EXPECT_EQ(log.count(line), 1u) << log.str();
        // The index that was missing has been built.
        EXPECT_EQ(rows("SELECT count(*) FROM sqlite_master WHERE name = 'port_samples_by_at'"), json::parse("[[1]]"));
    }
    // Indexed once; a new file has nothing to index.
    tavtest::CapturedLog log;
    { auto store = openStore(); }
    // A file that was just created has no rows, so it is not said to be indexed either.
    std::filesystem::remove(file);
    { auto store = openStore(); }
    EXPECT_EQ(log.str().find("indexing"), std::string::npos) << log.str();
}

TEST_F(StoreTest, OpensTheFileOnItsOwnThread) {
    // Another program holds the file (a journal that is not a log blocks readers).
    { auto created = openStore(); }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    // In DELETE journal mode an exclusive transaction shuts out readers as well as writers, so the
    // store's open has to wait.
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    auto o = options();
    // A long busy timeout makes the open wait for the lock instead of failing with "database is
    // locked".
    o.busyTimeout = std::chrono::minutes(5);  // the wait outlasts any stall of the test itself
    tavrel::store::Store store(o, clocks());
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::function<void()>> delivered;
    // Completions are queued here instead of being run, so the test decides when and on which
    // thread they run.
    store.deliverWith([&](std::function<void()> work) {
        std::lock_guard<std::mutex> lock(mutex);
        delivered.push_back(std::move(work));
        arrived.notify_all();
    });
    std::optional<std::string> outcome;
    store.openInBackground([&](bool ok, const std::string& error) { outcome = ok ? "" : error; });
    // The caller goes on; a history request waits for the file like any other.
    EXPECT_TRUE(store.isOpen());
    json stats;
    store.stats([&](json answer, std::exception_ptr) { stats = std::move(answer); });
    {
        std::lock_guard<std::mutex> lock(mutex);
        // While the lock is held, neither the open's outcome nor the stats answer has been
        // delivered.
        EXPECT_TRUE(delivered.empty());
    }
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Two deliveries are expected: the open's outcome and then the stats answer.
        arrived.wait(lock, [&] { return delivered.size() == 2; });
    }
    // Run here in the order they were delivered, on the test's thread.
    for (auto& work : delivered) work();
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(stats["open"], true);
    // stats ran against the opened file, which has no events yet.
    EXPECT_EQ(stats["events"]["rows"], 0);
}

TEST_F(StoreTest, AFileThatFailsToOpenInTheBackgroundLeavesTheStoreClosed) {
    std::filesystem::create_directories(file.parent_path());
    // 4096 bytes that SQLite refuses as not a database.
    std::ofstream(file) << std::string(4096, 'x');
    tavrel::store::Store store(options(), clocks());
    std::deque<std::function<void()>> delivered;
    std::mutex mutex;
    std::condition_variable arrived;
    store.deliverWith([&](std::function<void()> work) {
        std::lock_guard<std::mutex> lock(mutex);
        delivered.push_back(std::move(work));
        arrived.notify_all();
    });
    std::optional<std::string> outcome;
    store.openInBackground([&](bool ok, const std::string& error) { outcome = ok ? "" : error; });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Only the open's outcome is expected, so the first delivery is enough.
        arrived.wait(lock, [&] { return !delivered.empty(); });
    }
    delivered.front()();
    EXPECT_EQ(outcome, file.string() + ": file is not a database");
    // After a failed background open the store reports itself closed.
    EXPECT_FALSE(store.isOpen());
    EXPECT_EQ(waitFor(store, &Store::stats)["open"], false);
}

TEST_F(StoreTest, StopsWritingWhenItsFileIsTakenAway) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> takeAway;
        const char* said;
    };
    // A valid SQLite file with a table of its own and none of the history's tables.
    const auto otherHistory = dir / "other.sqlite";
    const Case cases[] = {
        {"another history renamed over it",
         [&](const std::filesystem::path& path) {
             std::filesystem::remove(otherHistory);
             execSql(otherHistory, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)");
             std::filesystem::rename(otherHistory, path);
         },
         "was replaced by another file"},
        {"its folder removed",
         [](const std::filesystem::path& path) { std::filesystem::remove_all(path.parent_path()); }, "was removed"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh folder.
        std::filesystem::remove_all(file.parent_path());
        tavtest::CapturedLog log;
        // One day of retention, so that each maintain's purge also meets the missing file.
        auto store = openStore(1);
        store->addEvent("A", eventOf("attach"));
        // The first event is written while the file is still the store's own.
        store->flush();
        c.takeAway(file);
        for (int i = 0; i < 3; ++i) {
            store->addEvent("A", eventOf("detach"));
            store->addStatus("A", statusOf({portIn(1, "charging")}));
            // Two steady hours per pass make every maintain due.
            clock->advance(2h);
            store->maintain();
            store->flush();
        }
        // However many writes and purges meet the change, the warning is logged exactly once.
        EXPECT_EQ(log.count("WARN  History: " + file.string() + " " + c.said + "; carrying on without history"), 1u)
            << c.what << "\n"
            << log.str();
        EXPECT_FALSE(store->isOpen()) << c.what;
        EXPECT_EQ(waitFor(*store, &Store::stats)["open"], false) << c.what;
        EXPECT_EQ(waitFor(*store, &Store::events, "A", 10), json::array()) << c.what;
        // Only the rename case leaves a file at the path.
        if (std::filesystem::exists(file)) {
            // What took its place is left as it was, and another service may use it.
            EXPECT_EQ(readRows(file, "PRAGMA integrity_check"), json::parse(R"([["ok"]])")) << c.what;
            EXPECT_EQ(readRows(file, "SELECT x FROM t"), json::parse("[[1]]")) << c.what;
            // The store added none of its tables to the file that took its place.
            EXPECT_EQ(readRows(file, "SELECT count(*) FROM sqlite_master WHERE name = 'events'"), json::parse("[[0]]"))
                << c.what;
        }
    }
}

TEST_F(StoreTest, ADamagedHistoryIsSaidOnceAndNoLongerWritten) {
    // The whole warning line, with its advice; it must appear exactly once.
    const std::string damaged = "WARN  History: " + file.string() +
                                " is damaged (database disk image is malformed); carrying on without history until "
                                "tavrel is restarted: restore a backup over it, or move it away so that a new one is "
                                "made\n";
    struct Case {
        const char* what;
        int retentionDays;
        // What meets the damage first, right after the open.
        std::function<void(Store&)> meet;
    };
    // retentionDays 0 skips the purge at open, so the write or the request meets the damage first;
    // with 30, the purge at open meets it first.
    const Case cases[] = {
        {"found by a write", 0,
         [](Store& store) {
             store.addEvent("A", eventOf("attach"));
             store.flush();
         }},
        // The purge that follows the open.
        {"found by the purge", 30, [](Store& store) { store.flush(); }},
        {"found by a request", 0, [](Store& store) { waitFor(store, &Store::events, "A", 10); }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(file.parent_path());
        {
            auto created = openStore(0);
            // Dock A lives in the docks table, which the damage below leaves alone.
            created->noteDock("A", {});
            for (int i = 0; i < 50; ++i) {
                created->addEvent("A", eventOf("attach", i % 8));
                created->addStatus("A", statusOf({portIn(1, i % 2 ? "charging" : "charged")}));
            }
        }
        // Every page of the dated rows' tables and indexes overwritten, as a
        // disk or a stray program might: the file still opens, its docks are whole.
        const json roots = readRows(file,
                                    "SELECT rootpage FROM sqlite_master WHERE rootpage > 0 AND tbl_name IN "
                                    "('events', 'port_samples', 'board_samples')");
        // Read from the file itself rather than assumed.
        const auto pageSize = readRows(file, "PRAGMA page_size")[0][0].get<std::int64_t>();
        {
            std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
            for (const auto& root : roots) {
                // Pages are numbered from 1, so page n starts at (n - 1) × page size; root page 3
                // with 4096-byte pages starts at byte 8192.
                out.seekp((root[0].get<std::int64_t>() - 1) * pageSize);
                out << std::string(static_cast<std::size_t>(pageSize), '\xa5');
            }
        }
        tavtest::CapturedLog log;
        auto store = openStore(c.retentionDays);
        c.meet(*store);
        // An hour of a dock whose port changes at every tick, each tick written
        // on its own as in the service, with the housekeeping.
        for (int second = 1; second <= 3600; ++second) {
            store->addStatus("A", statusOf({portIn(1, second % 2 ? "charging" : "charged")}));
            if (second % 60 == 0) store->addEvent("A", eventOf("detach"));
            if (second % 900 == 0) store->maintain();
            store->flush();
            clock->advance(1s);
        }
        EXPECT_EQ(waitFor(*store, &Store::stats)["open"], false) << c.what;
        EXPECT_FALSE(store->isOpen()) << c.what;
        store.reset();
        // A single WARN line in the whole run: the store gave up on the file after the first
        // failure.
        EXPECT_EQ(log.count("WARN  "), 1u) << c.what << "\n" << log.str();
        EXPECT_EQ(log.count(damaged), 1u) << c.what << "\n" << log.str();
        // Left where it is, for the user to restore or move away.
        EXPECT_EQ(readRows(file, "SELECT dock_id FROM docks"), json::parse(R"([["A"]])")) << c.what;
    }
}

TEST_F(StoreTest, LetsGoOfAFileTakenAwayWithoutLeavingItsLogToTheNext) {
    // The backup holds 1000 "OTHER" docks and none of the "D" docks the store writes.
    const auto backup = makeBackup();
    const auto restored = dir / "restored.sqlite";
    struct Case {
        const char* what;
        // Done once the store has written its rows; the backup is in place afterwards.
        std::function<void()> takeAway;
        // The store writes again before it closes, and so notices.
        bool writesAfter;
    };
    const Case cases[] = {
        {"replaced, noticed by a write", [&] { std::filesystem::rename(restored, file); }, true},
        {"replaced, noticed at the close", [&] { std::filesystem::rename(restored, file); }, false},
        {"removed, noticed by a write", [&] { std::filesystem::remove(file); }, true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(file.parent_path());
        // A fresh copy each case, since each case moves or destroys it.
        std::filesystem::copy_file(backup, restored, std::filesystem::copy_options::overwrite_existing);
        {
            auto store = openStore(0);
            // Rows in the log when the file goes: another program's reader
            // keeps the store from emptying it after its writes.
            store->flush();
            sqlite3* reader = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &reader), SQLITE_OK);
            // The reader's open snapshot keeps the checkpoint from moving the next writes out of
            // the log.
            ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM docks", nullptr, nullptr, nullptr), SQLITE_OK);
            DockRecord dock;
            dock.model = "CK";
            // Enough rows to leave the log non-empty, as asserted below.
            for (int i = 0; i < 140; ++i) store->noteDock("D" + std::to_string(i), dock);
            store->flush();
            sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(reader);
            // Checked after the reader has gone, so the rows are still in the log when the file is
            // taken away.
            ASSERT_GT(std::filesystem::file_size(file.string() + "-wal"), 0u) << c.what;
            c.takeAway();
            if (c.writesAfter) {
                store->addEvent("A", eventOf("attach"));
                store->flush();
            }
        }
        // In the removal case nothing is at the path yet, so the backup is moved there.
        if (!std::filesystem::exists(file)) std::filesystem::rename(restored, file);
        // Only the backup's 1000 docks, and none of the "D" docks, show that the old file's log
        // did not reach the backup.
        expectTheBackup(c.what);
    }
}

TEST_F(StoreTest, ABackupRenamedOverTheFileIsReadWithItsOwnRowsAtOnce) {
    const auto backup = makeBackup();
    auto store = openStore(0);
    DockRecord dock;
    dock.model = "CK";
    for (int i = 0; i < 140; ++i) store->noteDock("D" + std::to_string(i), dock);
    store->flush();
    // Between two writes, the store held still: not even a look at the file
    // comes before another program opens the one now in its place.
    auto release = holdStoreThread(*store);
    // With no reader, the checkpoint after the writes left the log empty.
    EXPECT_EQ(std::filesystem::file_size(file.string() + "-wal"), 0u);
    std::filesystem::rename(backup, file);
    const char* docks = "SELECT count(*), sum(dock_id LIKE 'OTHER%') FROM docks";
    EXPECT_EQ(readRows(file, "PRAGMA integrity_check"), json::parse(R"([["ok"]])"));
    // The backup is read sound and whole while the store still has the old file open.
    EXPECT_EQ(readRows(file, docks), json::parse("[[1000, 1000]]"));
    release.set_value();
    // After the release the store must notice the swap by itself and close, without a write to
    // reveal it.
    EXPECT_TRUE(waitUntilClosed(*store)) << "let go without a write to find the change";
    store.reset();
    expectTheBackup("after the store let go");
}

TEST_F(StoreTest, ABackupRenamedOverTheFileSurvivesAKillRightAfter) {
    const auto backup = makeBackup();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    // The store lives in a child so it can be killed without its destructor or any cleanup
    // running.
    if (pid == 0) {
        close(ready[0]);
        tavrel::store::Store store(options(0), clocks());
        std::string error;
        if (!store.open(error)) _exit(2);
        DockRecord dock;
        dock.model = "CK";
        for (int i = 0; i < 140; ++i) store.noteDock("D" + std::to_string(i), dock);
        store.flush();
        // Tells the parent that the writes are done; the exit codes 2 and 3 mark a failed open or
        // write.
        if (write(ready[1], "w", 1) != 1) _exit(3);
        // pause can return after a signal is handled, hence the loop.
        for (;;) pause();
    }
    close(ready[1]);
    char written = 0;
    ASSERT_EQ(read(ready[0], &written, 1), 1);
    close(ready[0]);
    std::filesystem::rename(backup, file);
    // SIGKILL right after the rename gives the store no chance to react.
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child died by the signal, not by one of its own _exit calls.
    ASSERT_TRUE(WIFSIGNALED(status));
    expectTheBackup("after the kill");
}

TEST_F(StoreTest, ABackupRenamedOverTheFileWhileAnotherProgramReadsItIsLetGoOnceThatProgramIsDone) {
    const auto backup = makeBackup();
    const auto restored = dir / "restored.sqlite";
    const std::string path = file.string();
    const std::string why = "since another program still has that file open";
    // Logged once, though the store keeps retrying, as the counts after each case check.
    const std::string notYet = "WARN  History: " + path +
                               " must not be opened yet: the log of the file that was there is still beside it, " +
                               why + "; trying again every second\n";
    const std::string mayOpen = "WARN  History: " + path +
                                " may be opened now: no other program has the file that was there open, and its "
                                "log is empty\n";
    const std::string stopped = "WARN  History: stopping with the log of the file that was at " + path +
                                " still beside it, " + why + ": remove " + path + "-wal and " + path +
                                "-shm before anything opens " + path + "\n";
    struct Case {
        const char* what;
        // Lets go of the old file; none for a stop while it is still read.
        std::function<void(OtherProgram&, tavtest::CapturedLog&)> done;
    };
    const Case cases[] = {
        {"the reader killed", [](OtherProgram& reader, tavtest::CapturedLog&) { reader.kill(); }},
        {"the reader done, its connection closed",
         [](OtherProgram& reader, tavtest::CapturedLog&) {
             EXPECT_TRUE(reader.endReading());
             EXPECT_TRUE(reader.closeFile());
         }},
        // The index of the log beside the path stays in use while the old
        // file is open, and describes the old file.
        {"the reader done, its connection closed a while later",
         [&](OtherProgram& reader, tavtest::CapturedLog& log) {
             EXPECT_TRUE(reader.endReading());
             // Time for two more tries, which must not let go: a wrong one
             // shows within it, and a right one cannot fail by the wait.
             std::this_thread::sleep_for(2 * tavrel::store::kMovedFileRetry + 200ms);
             EXPECT_FALSE(log.contains("may be opened")) << log.str();
             EXPECT_TRUE(reader.closeFile());
         }},
        {"a stop while it is still read", nullptr},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(file.parent_path());
        std::filesystem::copy_file(backup, restored, std::filesystem::copy_options::overwrite_existing);
        // Forked before any store of this case is open, as OtherProgram's own comment requires.
        OtherProgram reader(file);
        tavtest::CapturedLog log;
        auto store = openStore(0);
        DockRecord dock;
        dock.model = "CK";
        store->noteDock("D0", dock);
        store->flush();
        // The reader opens the file after D0 and holds a snapshot from then on.
        ASSERT_TRUE(reader.beginReading()) << c.what;
        // Its read keeps what comes now in the log beside the path.
        for (int i = 1; i < 140; ++i) store->noteDock("D" + std::to_string(i), dock);
        // These 139 docks stay in the log, since the reader's snapshot keeps the checkpoint from
        // taking them.
        store->flush();
        ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u) << c.what;
        std::filesystem::rename(restored, file);
        // The store has seen the swap and is waiting, with its log still beside the new file.
        EXPECT_TRUE(waitForLog(log, notYet)) << c.what << "\n" << log.str();
        EXPECT_FALSE(log.contains("may be opened")) << c.what << "\n" << log.str();
        if (c.done) {
            c.done(reader, log);
            // Once no other program has the old file open, the store says the path may be opened.
            EXPECT_TRUE(waitForLog(log, mayOpen)) << c.what << "\n" << log.str();
            // Checked with the store still alive, so what it left beside the path must already be
            // gone.
            expectTheBackup(c.what);
            store.reset();
        } else {
            // Stopping while the reader still holds the old file open logs the stop line instead.
            store.reset();
            EXPECT_EQ(log.count(stopped), 1u) << c.what << "\n" << log.str();
            reader.kill();
            // As the line says.
            for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(path + suffix);
            expectTheBackup(c.what);
        }
        EXPECT_EQ(log.count(notYet), 1u) << c.what << "\n" << log.str();
        // The "may be opened" line only appears when the reader let go first.
        EXPECT_EQ(log.count(mayOpen), c.done ? 1u : 0u) << c.what << "\n" << log.str();
    }
}

TEST_F(StoreTest, LeavesAReserveThatIsNotItsOwnAlone) {
    // The store keeps a reserve file beside the history, set aside for a full disk.
    const std::filesystem::path reserve = file.string() + "-reserve";
    const auto elsewhere = dir / "elsewhere";
    const bool root = geteuid() == 0;
    // 1200000 bytes, and truncated each time so every case starts from the same content.
    auto plantElsewhere = [&] {
        std::ofstream(elsewhere, std::ios::binary | std::ios::trunc) << std::string(1200000, 'e');
    };
    struct Case {
        const char* what;
        std::function<void()> plant;
        // Why it is left alone; nullptr for a reserve of the store's own.
        const char* why;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"a symbolic link to a file elsewhere",
         [&] {
             plantElsewhere();
             // A link at the reserve's path, so a write through it would change "elsewhere".
             std::filesystem::create_symlink(elsewhere, reserve);
         },
         "a symbolic link"},
        {"a file larger than a reserve", [&] { std::ofstream(reserve, std::ios::binary) << std::string(5000000, 'r'); },
         "larger than a reserve"},
        {"a file with two names",
         [&] {
             plantElsewhere();
             // A second name for "elsewhere"; the store reports its link count.
             std::filesystem::create_hard_link(elsewhere, reserve);
         },
         "a file with 2 names"},
        {"a folder", [&] { std::filesystem::create_directory(reserve); }, "not a regular file"},
        {"a fifo", [&] { ASSERT_EQ(mkfifo(reserve.c_str(), 0600), 0); }, "not a regular file"},
        {"another user's file",
         [&] {
             // Made here and then handed to user 65534 by chown, which only root may do.
             std::ofstream(reserve, std::ios::binary) << std::string(1200000, 'o');
             ASSERT_EQ(chown(reserve.c_str(), 65534, 65534), 0);
         },
         "another user's file", true},
        {"its own from an earlier run", [&] { std::ofstream(reserve, std::ios::binary) << std::string(3000, '\0'); },
         nullptr},
        {"none yet", [] {}, nullptr},
    };
    for (const auto& c : cases) {
        // Root-only cases are passed over, and the skip is reported after the rest have run.
        if (c.needsRoot && !root) continue;
        // Each case starts without a history, a reserve or "elsewhere".
        std::filesystem::remove_all(file.parent_path());
        std::filesystem::remove(elsewhere);
        std::filesystem::create_directories(file.parent_path());
        c.plant();
        // Both paths are fingerprinted, so a write through a link or hard link also shows.
        const std::string before = fingerprint(reserve) + " / " + fingerprint(elsewhere);
        tavtest::CapturedLog log;
        auto store = openStore(0);
        // A reserve that is left alone must not stop the history from being written.
        for (int i = 0; i < 3; ++i) {
            store->addEvent("A", eventOf("attach", i));
            store->flush();
        }
        EXPECT_EQ(waitFor(*store, &Store::events, "A", 10).size(), 3u) << c.what;
        store.reset();
        if (c.why != nullptr) {
            EXPECT_EQ(log.count("WARN  History: leaving " + reserve.string() + " alone (" + c.why +
                                "); carrying on without room set aside for a full disk"),
                      1u)
                << c.what << "\n"
                << log.str();
            // Whatever was planted, and what it points to or shares content with, is left
            // unchanged.
            EXPECT_EQ(fingerprint(reserve) + " / " + fingerprint(elsewhere), before) << c.what;
        } else {
            EXPECT_FALSE(log.contains("History: leaving")) << c.what << "\n" << log.str();
            // 4194304 bytes (4 MiB) is the size of a reserve of the store's own, whether it was
            // just made or grown from an earlier run.
            EXPECT_EQ(describe(reserve), "a file of 4194304 bytes") << c.what;
        }
    }
    // Marks the test skipped after the other cases have run, so a run without root shows that the
    // chown case was not covered.
    if (!root) GTEST_SKIP() << "another user's file needs root to make";
}
