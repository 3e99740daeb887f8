/*
 * Checks that UserDefaults suites keep property-list values, with their types, in an SQLite
 * database that several handles, threads and processes may share. The tests drive the suite's own
 * handle and, where its view is not enough, a raw SQLite connection to the same database.
 * Hand-built binary property lists supply rows that the suite's encoder would not produce. Child
 * processes are lined up through pipes: a child blocks on a one-byte read until the parent lets it
 * go, and reports back by its exit code. A child is forked before the parent opens the suite both
 * use, because an SQLite connection must not be carried across a fork.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "NorviaPlatform/UserDefaults.h"
#include "QuietFork.h"
#include "TempAppGroup.h"

extern char** environ;

using norvia::platform::FileManager;
using norvia::platform::PlistDictionary;
using norvia::platform::PlistStringArray;
using norvia::platform::PlistValue;
using norvia::platform::UserDefaults;
using norvia::test::TempAppGroup;

namespace {

// The mere presence of this variable turns a started copy of the program into a worker; its value
// carries the job, with fields split by '|'.
constexpr const char* kWorkerEnv = "NORVIA_UD_INCREMENT_WORKER";

// `threads` threads, each with its own handle of the suite, each adding 1 to `key` `rounds` times.
bool runIncrements(const std::string& suiteName, const std::string& key, int threads, int rounds) {
    // Failures are counted and returned rather than asserted, because a worker process also runs
    // this before main, outside a test. The count is atomic since the pool's threads share it.
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // The handle is opened inside the thread, so the opening of a new suite is raced as
            // well as the updates.
            auto ud = UserDefaults::suite(suiteName);
            if (!ud) {
                ++failures;
                return;
            }
            for (int i = 0; i < rounds; ++i) {
                bool ok = ud->update(key, [](std::optional<PlistValue> v) -> std::optional<PlistValue> {
                    // An absent counter, or one that is not an integer, counts as 0, so the first
                    // increment stores 1.
                    int64_t n = v ? v->integerValue().value_or(0) : 0;
                    return PlistValue(n + 1);
                });
                if (!ok) ++failures;
            }
        });
    // The threads hold references to this call's arguments and to `failures`, so they must be
    // joined before it returns.
    for (auto& th : pool) th.join();
    return failures == 0;
}

// A copy of this test program started with kWorkerEnv set runs the increments here, before main,
// and leaves: a fresh process, as an extension would be.
[[maybe_unused]] const bool kWorkerRan = [] {
    const char* spec = std::getenv(kWorkerEnv);
    // In an ordinary run the variable is unset, so this gives false and start-up goes on to main.
    if (!spec) return false;
    std::istringstream in(spec);
    std::string root, suite, key, threads, rounds, readyFd, goFd;
    // The order of these reads must match the order in which
    // UpdateIsAtomicAcrossThreadsAndProcesses writes the fields. The root, suite and key must hold
    // no '|', or the later fields shift.
    std::getline(in, root, '|');
    std::getline(in, suite, '|');
    std::getline(in, key, '|');
    std::getline(in, threads, '|');
    std::getline(in, rounds, '|');
    std::getline(in, readyFd, '|');
    std::getline(in, goFd, '|');
    // The root has to be set before runIncrements opens the suite, so that this process works on
    // the parent test's container and not its own default.
    FileManager::defaultManager().setContainerRoot(root);
    // Start together with the other processes: report ready, wait for the go.
    char c = 'r';
    // Exit code 4 means the hand-shake failed and 3 below means an increment failed. _Exit ends
    // the process without static destructors or exit handlers, and main is not reached.
    if (::write(std::stoi(readyFd), &c, 1) != 1 || ::read(std::stoi(goFd), &c, 1) != 1) std::_Exit(4);
    bool ok = runIncrements(suite, key, std::stoi(threads), std::stoi(rounds));
    std::_Exit(ok ? 0 : 3);
}();

// Gives the child's pid, or -1 when the fork fails. A failed exec shows up later, as exit code 127
// from the child.
pid_t spawnIncrementWorker(const std::string& spec) {
    std::string self = norvia::platform::ProcessInfo::processInfo().executablePath();
    std::string var = std::string(kWorkerEnv) + "=" + spec;
    // The environment and arguments are built before the fork, so the child only has to call
    // execve or _exit. The vector holds bare pointers into `environ` and `var`, which must stay
    // alive and unchanged until then.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(var.data());
    envp.push_back(nullptr);
    char* argv[] = {self.data(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(self.c_str(), argv, envp.data());
        ::_exit(127);
    }
    return pid;
}

// Runs fn in a forked child and gives its exit code as the child's result (0 when fn is true).
template <class Fn>
pid_t forkRunning(Fn&& fn) {
    pid_t pid = norvia::test::quietFork();
    // _exit keeps the child from returning into the test runner or running the exit handlers it
    // inherited. The caller collects the result with waitExitCode.
    if (pid == 0) ::_exit(fn() ? 0 : 1);
    return pid;
}

// A second, plain SQLite connection to a suite's database, as another program would have.
struct RawConnection {
    sqlite3* db = nullptr;
    explicit RawConnection(const std::string& path) {
        // Without SQLITE_OPEN_CREATE a missing database is an error, so a suite must have created
        // it first. SQLite can hand out a handle even when opening fails; it is closed here, and
        // the null `db` makes the other methods return false.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db);
            db = nullptr;
        }
        // Lets a statement wait up to five seconds for a lock held by another connection instead
        // of failing at once.
        if (db) sqlite3_busy_timeout(db, 5000);
    }
    ~RawConnection() { sqlite3_close_v2(db); }
    bool exec(const char* sql) const { return db && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    // Stores the bytes as they are, past the suite's encoder, which is how damaged values get into
    // the table. An existing row of that key is replaced.
    bool putRow(const std::string& key, const std::string& bytes) const {
        sqlite3_stmt* st = nullptr;
        if (!db || sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO defaults (key, value) VALUES (?1, ?2)", -1, &st,
                                      nullptr) != SQLITE_OK)
            return false;
        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes. Passing the size keeps
        // embedded NULs, which matter for the binary values bound next.
        sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        const bool ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        return ok;
    }
    // Sees only what is committed in the database, not writes a suite still holds as pending.
    // False also covers a missing connection or a failed query.
    bool hasRow(const std::string& key) const {
        sqlite3_stmt* st = nullptr;
        if (!db || sqlite3_prepare_v2(db, "SELECT 1 FROM defaults WHERE key = ?1", -1, &st, nullptr) != SQLITE_OK)
            return false;
        sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        const bool found = sqlite3_step(st) == SQLITE_ROW;
        sqlite3_finalize(st);
        return found;
    }
};

// Hand-made binary property lists: objects in order (references one byte wide, offsets two),
// the first one at the top.
std::string bplist(const std::vector<std::string>& objects) {
    // The header is 8 bytes long, so the first object is at offset 8. For row({ascii("x")}) the
    // objects start at 8, 11 and 13, the offset table at 15 takes 6 bytes, and the 32-byte trailer
    // ends the list at 53 bytes.
    std::string out = "bplist00";
    std::vector<size_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(out.size());
        out += o;
    }
    const size_t table = out.size();
    for (size_t off : offsets) {
        // Offsets are big-endian and two bytes wide, so every object has to start below 65536.
        out.push_back(static_cast<char>(off >> 8));
        out.push_back(static_cast<char>(off & 0xFF));
    }
    auto be64 = [&out](uint64_t v) {
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // The trailer has a fixed size of 32 bytes: these six zeros, two size bytes and three 8-byte
    // numbers. Readers locate it from the end of the data.
    out.append(6, '\0');
    out.push_back(2);  // offset size
    out.push_back(1);  // reference size
    // The three numbers are the object count, the index of the top object and the position of the
    // offset table.
    be64(objects.size());
    be64(0);
    be64(table);
    return out;
}
// The low half of the marker byte holds the length, so "v" becomes 51 76. This works up to 14
// characters; 15 would announce a separate length object. The same limit holds for the other
// builders.
std::string ascii(const std::string& s) { return std::string(1, static_cast<char>(0x50 | s.size())) + s; }
// The count in the marker is in 16-bit units, not bytes: {0x00E9, 0x0000, 0x0078} gives 63
// followed by six bytes. Units are written unchecked, so broken surrogate pairs can be built.
std::string utf16(const std::vector<uint16_t>& units) {
    std::string out(1, static_cast<char>(0x60 | units.size()));
    for (uint16_t u : units) {
        out.push_back(static_cast<char>(u >> 8));
        out.push_back(static_cast<char>(u & 0xFF));
    }
    return out;
}
// The list holds object indexes, not values: array({3, 3}) gives A2 03 03, two references to
// object 3. Indexes are not checked, which lets tests build loops and references past the end.
std::string refs(unsigned char marker, const std::vector<int>& list) {
    std::string out(1, static_cast<char>(marker | list.size()));
    for (int r : list) out.push_back(static_cast<char>(r));
    return out;
}
std::string array(const std::vector<int>& items) { return refs(0xA0, items); }
// A dictionary of exactly one pair; both arguments are object indexes.
std::string dict(int key, int value) { return std::string{'\xD1', static_cast<char>(key), static_cast<char>(value)}; }
// {"v": object 2, ...}: the form every stored row has.
std::string row(std::vector<std::string> rest) {
    // Objects 0 and 1 are taken here, so the first element of `rest` is object 2 and the next is
    // 3. References written in the test cases count from there.
    std::vector<std::string> objects = {dict(1, 2), ascii("v")};
    for (auto& o : rest) objects.push_back(std::move(o));
    return bplist(objects);
}

// Gives -1 when waiting fails or the child was killed by a signal, so a crash cannot pass for an
// ordinary exit code.
int waitExitCode(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class UserDefaultsTest : public ::testing::Test {
protected:
    // Must stay declared before suiteName, whose initializer uses it; members are initialized in
    // declaration order.
    TempAppGroup group;
    std::string suiteName = group.sdkSuiteName();
};

}  // namespace

TEST_F(UserDefaultsTest, ValuesRoundTripWithTheirTypes) {
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    const std::vector<std::pair<std::string, PlistValue>> cases = {
        {"true", true},
        {"false", false},
        {"zero", 0},
        {"one", 1},
        {"negative", -42},
        {"min", INT64_MIN},
        {"max", INT64_MAX},
        {"double", 0.1},
        {"wholeDouble", 60.0},
        {"negDouble", -1e300},
        {"empty", ""},
        {"text", "h\xc3\xa9llo \xf0\x9f\x98\x80"},
        {"list", PlistStringArray{"a", "", "c"}},
        {"emptyList", PlistStringArray{}},
        {"dict",
         PlistDictionary{
             {"n", 1}, {"b", true}, {"s", "x"}, {"l", PlistStringArray{"y"}}, {"d", PlistDictionary{{"deep", 2.5}}}}},
        {"emptyDict", PlistDictionary{}},
    };
    for (const auto& [key, value] : cases) ASSERT_TRUE(ud->set(key, value)) << key;
    auto fresh = UserDefaults::suite(suiteName);  // a second handle reads from the file
    for (const auto& [key, value] : cases) {
        auto back = fresh->object(key);
        ASSERT_TRUE(back.has_value()) << key;
        // The type is compared on its own so that 60.0 coming back as the integer 60, or true as
        // 1, is reported whatever equality makes of it.
        EXPECT_EQ(back->type(), value.type()) << key;
        EXPECT_EQ(*back, value) << key;
    }
}

TEST_F(UserDefaultsTest, TypedReadsAreStrict) {
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    ud->set("b", true);
    ud->set("i", 7);
    ud->set("d", 7.0);
    ud->set("s", "7");
    ud->set("l", PlistStringArray{"7"});
    ud->set("m", PlistDictionary{{"k", "7"}});
    struct Row {
        const char* key;
        bool asBool, asInt, asDouble, asString, asList, asDict;
    };
    const Row rows[] = {
        {"b", true, false, false, false, false, false},  // a Bool is not an integer
        {"i", false, true, false, false, false, false},  // an integer is not a Double
        {"d", false, false, true, false, false, false},
        {"s", false, false, false, true, false, false},  // a numeric string is no number
        {"l", false, false, false, false, true, false},
        {"m", false, false, false, false, false, true},
        {"absent", false, false, false, false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        // boolValue returns a plain bool, so false does not tell a stored false from an absent or
        // differently typed value. The table therefore stores true, and a stored false is checked
        // after the loop.
        EXPECT_EQ(ud->boolValue(r.key), r.asBool);
        EXPECT_EQ(ud->integer(r.key).has_value(), r.asInt);
        EXPECT_EQ(ud->doubleValue(r.key).has_value(), r.asDouble);
        EXPECT_EQ(ud->string(r.key).has_value(), r.asString);
        EXPECT_EQ(ud->stringArray(r.key).has_value(), r.asList);
        EXPECT_EQ(ud->dictionary(r.key).has_value(), r.asDict);
    }
    ud->set("f", false);
    EXPECT_FALSE(ud->boolValue("f"));
    EXPECT_EQ(ud->integer("i"), 7);
}

TEST_F(UserDefaultsTest, RemoveAndOverwrite) {
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    ud->set("k", "first");
    // The overwrite also changes the type, so the old string must no longer be readable as a
    // string.
    ud->set("k", 5);
    EXPECT_EQ(ud->integer("k"), 5);
    EXPECT_FALSE(ud->string("k"));
    EXPECT_TRUE(ud->removeObject("k"));
    EXPECT_FALSE(ud->object("k"));
    // Removing a key that was never set counts as success.
    EXPECT_TRUE(ud->removeObject("never-set"));
    EXPECT_TRUE(ud->dictionaryRepresentation().empty());
}

TEST_F(UserDefaultsTest, HostileKeysAndValuesAreStoredVerbatim) {
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    ud->set("other", 1);
    const std::string key = "k'); DROP TABLE defaults; --";
    const std::string value = "v' OR '1'='1\"; DELETE FROM defaults; --";
    ASSERT_TRUE(ud->set(key, value));
    // Key and value swap places, so both texts pass through both columns. With "other" that makes
    // the three entries counted below.
    ASSERT_TRUE(ud->set(value, key));
    EXPECT_EQ(ud->string(key), value);
    EXPECT_EQ(ud->string(value), key);
    EXPECT_EQ(ud->integer("other"), 1);
    auto all = ud->dictionaryRepresentation();
    EXPECT_EQ(all.size(), 3u);
    EXPECT_TRUE(all.count(key));
}

TEST_F(UserDefaultsTest, UnencodableValuesAreRefusedAndLeaveTheStoredValue) {
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    ud->set("k", "kept");
    EXPECT_FALSE(ud->set("k", std::string("bad\xff utf8")));
    // The explicit length of 10 keeps the NUL and the text after it; built from the bare literal,
    // the string would end at "nul".
    EXPECT_FALSE(ud->set("k", std::string("nul\0inside", 10)));
    // C0 80 is an overlong form of U+0000 and not valid UTF-8. Here it sits in a nested key, so
    // the check has to reach into dictionaries and cover keys as well as values.
    EXPECT_FALSE(ud->set("k", PlistDictionary{{std::string("\xc0\x80"), 1}}));
    EXPECT_EQ(ud->string("k"), "kept");
}

TEST_F(UserDefaultsTest, SuiteNamesThatAreNotPlainNamesAreRefused) {
    const std::vector<std::string> names = {"", ".", "..", "a/b", "../escape", std::string("nul\0x", 5)};
    for (const auto& name : names) EXPECT_EQ(UserDefaults::suite(name), nullptr) << name;
    // A refused name must leave nothing on disk, not even an empty directory.
    EXPECT_TRUE(FileManager::defaultManager().contentsOfDirectory(group.containerRoot()).empty());
}

TEST_F(UserDefaultsTest, DatabaseLivesInTheContainerWithPrivateModes) {
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    // The handle stays open through the checks below, because SQLite normally deletes the -wal and
    // -shm files when the last connection to a database closes.
    ud->set("k", 1);
    std::string container = group.containerRoot() + "/" + suiteName;
    EXPECT_EQ(ud->databasePath(), container + "/Library/Preferences/" + suiteName + ".sqlite");
    struct stat st {};
    ASSERT_EQ(::stat(container.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(ud->databasePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The log is in use (also where the test's app group lives in memory) with the file's mode.
    for (const char* log : {"-wal", "-shm"}) {
        ASSERT_EQ(::stat((ud->databasePath() + log).c_str(), &st), 0) << log;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << log;
    }
}

TEST_F(UserDefaultsTest, WriteInChildProcessIsReadByOpenHandleInParent) {
    int toChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    pid_t pid = norvia::test::quietFork();  // no handle of this suite is open yet
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char c;
        ::close(toChild[1]);
        // The child writes only after the parent has opened its handle and read once. If the
        // parent goes away first, the read meets end of file and the child leaves with 2.
        if (::read(toChild[0], &c, 1) != 1) ::_exit(2);
        auto ud = UserDefaults::suite(suiteName);
        bool ok = ud && ud->set("nv_tok", "from-child") && ud->set("n", 12) && ud->synchronize();
        ::_exit(ok ? 0 : 1);
    }
    ::close(toChild[0]);
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    // This read comes before the child's write on purpose: a handle that went on answering from
    // what it saw here would fail the check after the child is done.
    EXPECT_FALSE(ud->string("nv_tok"));
    ASSERT_EQ(::write(toChild[1], "g", 1), 1);
    ::close(toChild[1]);
    // Waiting for the child guarantees that its writes have finished before the same handle reads
    // again.
    ASSERT_EQ(waitExitCode(pid), 0);
    EXPECT_EQ(ud->string("nv_tok"), "from-child");
    EXPECT_EQ(ud->integer("n"), 12);
}

// Three processes (two started copies and this one), each with threads of its own handles, open a
// new suite at the same moment and increment one counter: no increment and no first write is lost.
TEST_F(UserDefaultsTest, UpdateIsAtomicAcrossThreadsAndProcesses) {
    constexpr int kSuites = 4, kWorkers = 2, kThreads = 3, kRounds = 10;
    for (int n = 0; n < kSuites; ++n) {
        // A new suite for each round repeats the race to create the database, not just the race on
        // the counter.
        const std::string suite = suiteName + "." + std::to_string(n);
        SCOPED_TRACE(suite);
        // The workers inherit these descriptors through fork and exec, so the numbers written into
        // the spec are valid in them too.
        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        std::ostringstream spec;
        spec << group.containerRoot() << '|' << suite << '|' << "counter" << '|' << kThreads << '|' << kRounds << '|'
             << ready[1] << '|' << go[0];
        std::vector<pid_t> workers;
        for (int w = 0; w < kWorkers; ++w) workers.push_back(spawnIncrementWorker(spec.str()));
        char c;
        // One byte arrives from each worker once it has started and is about to wait, so the go is
        // not given while one is still loading.
        for (int w = 0; w < kWorkers; ++w) ASSERT_EQ(::read(ready[0], &c, 1), 1);
        // Each worker takes one byte from the shared pipe, so as many bytes are needed as there
        // are workers.
        const std::string goBytes(kWorkers, 'g');
        ASSERT_EQ(::write(go[1], goBytes.data(), goBytes.size()), static_cast<ssize_t>(goBytes.size()));
        EXPECT_TRUE(runIncrements(suite, "counter", kThreads, kRounds));
        for (pid_t w : workers) EXPECT_EQ(waitExitCode(w), 0);
        for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
        auto ud = UserDefaults::suite(suite);
        ASSERT_NE(ud, nullptr);
        // Two workers and this process, three threads each, ten rounds: (2 + 1) * 3 * 10 = 90.
        EXPECT_EQ(ud->integer("counter"), (kWorkers + 1) * kThreads * kRounds);
    }
}

TEST_F(UserDefaultsTest, UpdateRemovesOnAbsentAndRollsBackOnException) {
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    ud->set("t", PlistDictionary{{"id", PlistStringArray{"u"}}});
    std::optional<PlistValue> seen;
    EXPECT_TRUE(ud->update("t", [&](std::optional<PlistValue> v) {
        seen = v;
        // An empty result tells update to remove the key, and the removal counts as success.
        return std::optional<PlistValue>();
    }));
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->isDictionary());
    EXPECT_FALSE(ud->object("t"));

    ud->set("t", 1);
    EXPECT_THROW(ud->update("t",
                            [](std::optional<PlistValue>) -> std::optional<PlistValue> {
                                throw std::runtime_error("transform failed");
                            }),
                 std::runtime_error);
    // The exception reaches the caller and the stored 1 is unchanged.
    EXPECT_EQ(ud->integer("t"), 1);
    // The handle is usable again: the transaction was rolled back, not left open.
    EXPECT_TRUE(ud->update("t", [](std::optional<PlistValue> v) -> std::optional<PlistValue> {
        return PlistValue((v ? v->integerValue().value_or(0) : 0) + 1);
    }));
    EXPECT_EQ(ud->integer("t"), 2);
    // A value that cannot be encoded leaves the stored one.
    EXPECT_FALSE(ud->update("t", [](std::optional<PlistValue>) { return std::optional<PlistValue>("\xff"); }));
    EXPECT_EQ(ud->integer("t"), 2);
}

TEST_F(UserDefaultsTest, VolatileSuiteIsSharedWithinTheProcessOnly) {
    // The test group's root in the name keeps this suite apart from those of other tests in the
    // process.
    auto a = UserDefaults::volatileSuite("volatile-" + group.root());
    auto b = UserDefaults::volatileSuite("volatile-" + group.root());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    a->set("k", true);
    EXPECT_TRUE(b->boolValue("k"));
    // A volatile suite has no database file, so its path is empty, yet synchronize still succeeds.
    EXPECT_TRUE(a->databasePath().empty());
    EXPECT_TRUE(a->synchronize());
}

// Rows that no write of this suite makes, planted in the database as a damaged file or another
// program could leave them: each reads as absent, in every read, and leaves its neighbours alone.
// (The first ones made libplist abort the reading process.)
TEST_F(UserDefaultsTest, CorruptedRowsReadAsAbsent) {
    std::vector<std::string> deep;
    // The list at object i + 2 holds only object i + 3. The last one, object 201, points to the
    // leaf at 202, which still fits the one-byte references.
    for (int i = 0; i < 200; ++i) deep.push_back(array({i + 3}));
    deep.push_back(ascii("leaf"));
    struct Case {
        const char* key;
        std::string bytes;
    };
    // In these rows the value is object 2. So array({2}) holds itself, and array({9}) points past
    // a list of three objects. The truncated row has 56 bytes in full; cutting it to 30 keeps the
    // objects and offset table but only six bytes of the trailer.
    const std::vector<Case> cases = {
        {"utf16 value with U+0000", row({utf16({0x00E9, 0x0000, 0x0078})})},
        {"utf16 key with U+0000", row({dict(3, 4), utf16({0x00E9, 0x0000}), ascii("x")})},
        {"utf16 U+0000 in a list", row({array({3}), utf16({0x0000})})},
        {"ascii NUL", row({ascii(std::string("a\0b", 3))})},
        {"ascii byte that is no UTF-8", row({ascii("a\xff")})},
        {"lone surrogate", row({utf16({0xD800, 0x0041})})},
        {"surrogates reversed", row({utf16({0xDC00, 0xD800})})},
        {"list holding itself", row({array({2})})},
        {"one list in two places", row({array({3, 3}), array({})})},
        {"reference past the end", row({array({9})})},
        {"nesting 200 deep", row(deep)},
        {"unknown marker", row({std::string(1, '\x70')})},
        {"truncated", row({ascii("text")}).substr(0, 30)},
        {"not a property list", std::string("plain text")},
    };
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    ASSERT_TRUE(ud->set("neighbour", "kept"));
    {
        RawConnection raw(ud->databasePath());
        // Hand-made rows of the same shapes, well formed, read like the suite's own.
        ASSERT_TRUE(
            raw.putRow("control", row({dict(3, 4), utf16({0x00E9, 0xD83D, 0xDE00}), array({5, 5}), ascii("s")})));
        for (const auto& c : cases) ASSERT_TRUE(raw.putRow(c.key, c.bytes)) << c.key;
    }
    // The units D83D DE00 form one surrogate pair and read as a single character. Both list items
    // refer to the same string object, which is allowed, while the list referenced twice in the
    // cases above is refused.
    EXPECT_EQ(ud->dictionary("control"), (PlistDictionary{{"\xc3\xa9\xf0\x9f\x98\x80", PlistStringArray{"s", "s"}}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_FALSE(ud->object(c.key));
        EXPECT_FALSE(ud->string(c.key));
        EXPECT_FALSE(ud->dictionary(c.key));
    }
    auto all = ud->dictionaryRepresentation();
    // Only the two well-formed rows are left: one bad row neither shows up nor makes the whole
    // read fail.
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all.count("neighbour"), 1u);
    EXPECT_EQ(all.count("control"), 1u);
    // A read-modify-write sees the damaged row as absent and replaces it.
    EXPECT_TRUE(ud->update(cases[0].key, [](std::optional<PlistValue> v) {
        EXPECT_FALSE(v);
        return std::optional<PlistValue>(PlistValue(1));
    }));
    EXPECT_EQ(ud->integer(cases[0].key), 1);
}

// A process keeps the suite's write lock and stops: writes of this process wait one busy time-out
// without progress, are kept and seen here, and land with the next write once the lock is free.
TEST_F(UserDefaultsTest, WriteThatCannotCommitIsKeptAndCommittedLater) {
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    // The holder commits "before" through its own handle, then takes the write lock on a second
    // connection. It reports only once the lock is held, so every write made here after the read
    // of `held` meets a locked database.
    pid_t holder = forkRunning([&] {  // before this process opens the suite
        ::close(held[0]);
        ::close(release[1]);  // a parent that dies releases the lock too
        auto ud = UserDefaults::suite(suiteName);
        if (!ud || !ud->set("before", 1)) return false;
        RawConnection raw(ud->databasePath());
        char c = 'h';
        if (!raw.exec("BEGIN IMMEDIATE") || ::write(held[1], &c, 1) != 1 || ::read(release[0], &c, 1) != 1)
            return false;
        return raw.exec("ROLLBACK");
    });
    char c;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    // The time-out is a static setting, not one of the handle, so it is saved here and put back at
    // the end for later tests.
    const auto saved = UserDefaults::busyTimeout();
    UserDefaults::setBusyTimeout(std::chrono::milliseconds(100));
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    // True means the write was accepted, not that it is in the database.
    EXPECT_TRUE(ud->set("k", "pending"));
    EXPECT_TRUE(ud->removeObject("before"));
    EXPECT_TRUE(ud->update("n", [](std::optional<PlistValue> v) {
        return std::optional<PlistValue>(PlistValue((v ? v->integerValue().value_or(0) : 0) + 1));
    }));
    // One each for "k", the removal of "before" and the update of "n".
    EXPECT_EQ(ud->pendingWriteCount(), 3u);
    EXPECT_EQ(ud->string("k"), "pending");
    // Reads lay the pending writes over the committed rows, so the pending removal hides "before"
    // although its row still exists. The full listing below thus has just "k" and "n".
    EXPECT_FALSE(ud->object("before"));
    EXPECT_EQ(ud->integer("n"), 1);
    auto all = ud->dictionaryRepresentation();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_FALSE(ud->synchronize());
    {
        RawConnection raw(ud->databasePath());
        // The raw connection can read while the write lock is held, and it shows the committed
        // state: none of the pending writes has landed.
        EXPECT_FALSE(raw.hasRow("k"));
        EXPECT_TRUE(raw.hasRow("before"));
    }
    // Releasing every handle does not drop what is pending.
    const std::string path = ud->databasePath();
    ud.reset();
    ASSERT_EQ(::write(release[1], "r", 1), 1);
    // The holder's exit proves that the lock is free before the suite is opened again.
    EXPECT_EQ(waitExitCode(holder), 0);
    ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    // Opening the suite again does not by itself commit what is pending.
    EXPECT_EQ(ud->pendingWriteCount(), 3u);
    EXPECT_TRUE(ud->set("later", true));  // the next write takes the earlier ones along
    EXPECT_EQ(ud->pendingWriteCount(), 0u);
    EXPECT_TRUE(ud->synchronize());
    UserDefaults::setBusyTimeout(saved);
    RawConnection raw(path);
    for (const char* key : {"k", "n", "later"}) EXPECT_TRUE(raw.hasRow(key)) << key;
    EXPECT_FALSE(raw.hasRow("before"));
    for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
}

// Eight processes write one suite at once, each its own keys and one shared counter; then every
// write is in the database. With a busy time-out of 1 ms many writes are kept pending on the way
// and committed later (a pending update may then overwrite another process's, so the counter is
// only checked with the normal time-out).
TEST_F(UserDefaultsTest, WritersInManyProcessesLoseNoWrite) {
    constexpr int kProcesses = 8, kKeys = 60;
    for (int timeoutMs : {5000, 1}) {
        SCOPED_TRACE(timeoutMs);
        const std::string suite = suiteName + ".t" + std::to_string(timeoutMs);
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> writers;
        for (int p = 0; p < kProcesses; ++p)
            writers.push_back(forkRunning([&, p] {
                ::close(go[1]);
                char c;
                if (::read(go[0], &c, 1) != 1) return false;
                auto ud = UserDefaults::suite(suite);
                if (!ud) return false;
                // Set in the child, so it affects that process alone; the parent keeps its own
                // time-out.
                UserDefaults::setBusyTimeout(std::chrono::milliseconds(timeoutMs));
                for (int i = 0; i < kKeys; ++i) {
                    const std::string key = "w" + std::to_string(p) + "." + std::to_string(i);
                    // Writing i and then i + 1 shows order as well as loss: if an older pending
                    // write landed last, "w0.5" would read 5 instead of 6.
                    if (!ud->set(key, i) || !ud->set(key, i + 1)) return false;
                    if (!ud->update("counter", [](std::optional<PlistValue> v) {
                            return std::optional<PlistValue>(PlistValue((v ? v->integerValue().value_or(0) : 0) + 1));
                        }))
                        return false;
                }
                // The longer time-out lets the final synchronize wait its turn among the eight
                // writers. The child succeeds only if nothing is left pending, since writes held
                // in its memory would end with it.
                UserDefaults::setBusyTimeout(std::chrono::milliseconds(5000));
                return ud->synchronize() && ud->pendingWriteCount() == 0;
            }));
        const std::string goBytes(kProcesses, 'g');
        // All the writers block on one pipe, and each takes one of the eight bytes, so they start
        // at nearly the same time.
        ASSERT_EQ(::write(go[1], goBytes.data(), goBytes.size()), static_cast<ssize_t>(goBytes.size()));
        for (pid_t w : writers) EXPECT_EQ(waitExitCode(w), 0);
        ::close(go[0]);
        ::close(go[1]);
        auto ud = UserDefaults::suite(suite);
        ASSERT_NE(ud, nullptr);
        auto all = ud->dictionaryRepresentation();
        for (int p = 0; p < kProcesses; ++p)
            for (int i = 0; i < kKeys; ++i) {
                const std::string key = "w" + std::to_string(p) + "." + std::to_string(i);
                ASSERT_EQ(all.count(key), 1u) << key;
                // The last value written to each key must be the one stored, with both time-outs.
                EXPECT_EQ(all[key], PlistValue(i + 1)) << key;
            }
        if (timeoutMs == 5000) {
            // Eight processes with 60 updates each make 480.
            EXPECT_EQ(ud->integer("counter"), kProcesses * kKeys);
        }
    }
}
