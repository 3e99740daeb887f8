#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Eventually.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "NorviaPlatform/UserDefaults.h"
#include "TempAppGroup.h"

extern char** environ;

using norvia::platform::FileManager;
using norvia::platform::PlistDictionary;
using norvia::platform::PlistStringArray;
using norvia::platform::PlistValue;
using norvia::platform::UserDefaults;
using norvia::test::eventually;
using norvia::test::TempAppGroup;

namespace {

constexpr const char* kWorkerEnv = "NORVIA_UD_INCREMENT_WORKER";

// `threads` threads, each with its own handle of the suite, each adding 1 to `key` `rounds` times.
bool runIncrements(const std::string& suiteName, const std::string& key, int threads, int rounds) {
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            auto ud = UserDefaults::suite(suiteName);
            if (!ud) {
                ++failures;
                return;
            }
            for (int i = 0; i < rounds; ++i) {
                bool ok = ud->update(key, [](std::optional<PlistValue> v) -> std::optional<PlistValue> {
                    int64_t n = v ? v->integerValue().value_or(0) : 0;
                    return PlistValue(n + 1);
                });
                if (!ok) ++failures;
            }
        });
    for (auto& th : pool) th.join();
    return failures == 0;
}

// A copy of this test program started with kWorkerEnv set runs the increments here, before main,
// and leaves: a fresh process, as an extension would be.
[[maybe_unused]] const bool kWorkerRan = [] {
    const char* spec = std::getenv(kWorkerEnv);
    if (!spec) return false;
    std::istringstream in(spec);
    std::string root, suite, key, threads, rounds, readyFd, goFd;
    std::getline(in, root, '|');
    std::getline(in, suite, '|');
    std::getline(in, key, '|');
    std::getline(in, threads, '|');
    std::getline(in, rounds, '|');
    std::getline(in, readyFd, '|');
    std::getline(in, goFd, '|');
    FileManager::defaultManager().setContainerRoot(root);
    // Start together with the other processes: report ready, wait for the go.
    char c = 'r';
    if (::write(std::stoi(readyFd), &c, 1) != 1 || ::read(std::stoi(goFd), &c, 1) != 1) std::_Exit(4);
    bool ok = runIncrements(suite, key, std::stoi(threads), std::stoi(rounds));
    std::_Exit(ok ? 0 : 3);
}();

constexpr const char* kExitWorkerEnv = "NORVIA_UD_EXIT_WORKER";

// A copy of this test program started with kExitWorkerEnv set stores one value while another
// process holds the suite's lock, so that the write is kept, and then leaves through exit(), the
// way a host's main() returns. Its own exit handler (run before the suite's, which was registered
// earlier) tells the test that it is leaving.
[[maybe_unused]] const bool kExitWorkerRan = [] {
    const char* spec = std::getenv(kExitWorkerEnv);
    if (!spec) return false;
    std::istringstream in(spec);
    std::string root, suite, leavingFd;
    std::getline(in, root, '|');
    std::getline(in, suite, '|');
    std::getline(in, leavingFd, '|');
    FileManager::defaultManager().setContainerRoot(root);
    auto ud = UserDefaults::suite(suite);
    if (!ud || !ud->set("k", "kept at exit") || ud->pendingWriteCount() != 1) std::_Exit(5);
    static int leaving = std::stoi(leavingFd);
    std::atexit([] {
        char c = 'x';
        if (::write(leaving, &c, 1) != 1) std::_Exit(6);
    });
    std::exit(0);
}();

// Starts a copy of this test program with `envName`=spec, its standard output going to stdoutPath
// when one is given.
norvia::test::ChildProcess spawnWorker(const char* envName, const std::string& spec,
                                       const std::string& stdoutPath = "") {
    std::string self = norvia::platform::ProcessInfo::processInfo().executablePath();
    std::string var = std::string(envName) + "=" + spec;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(var.data());
    envp.push_back(nullptr);
    char* argv[] = {self.data(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!stdoutPath.empty()) {
            int fd = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(126);
        }
        ::execve(self.c_str(), argv, envp.data());
        ::_exit(127);
    }
    return norvia::test::ChildProcess(pid);
}

norvia::test::ChildProcess spawnIncrementWorker(const std::string& spec) { return spawnWorker(kWorkerEnv, spec); }

// Runs fn in a forked child, which exits with 0 when fn is true.
norvia::test::ChildProcess forkRunning(const std::function<bool()>& fn) {
    return norvia::test::ChildProcess([&fn] { return fn() ? 0 : 1; });
}

// A second, plain SQLite connection to a suite's database, as another program would have.
struct RawConnection {
    sqlite3* db = nullptr;
    explicit RawConnection(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db);
            db = nullptr;
        }
        if (db) sqlite3_busy_timeout(db, 5000);
    }
    ~RawConnection() { sqlite3_close_v2(db); }
    bool exec(const char* sql) const { return db && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool putRow(const std::string& key, const std::string& bytes) const {
        sqlite3_stmt* st = nullptr;
        if (!db || sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO defaults (key, value) VALUES (?1, ?2)", -1, &st,
                                      nullptr) != SQLITE_OK)
            return false;
        sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        const bool ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        return ok;
    }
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
    std::string out = "bplist00";
    std::vector<size_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(out.size());
        out += o;
    }
    const size_t table = out.size();
    for (size_t off : offsets) {
        out.push_back(static_cast<char>(off >> 8));
        out.push_back(static_cast<char>(off & 0xFF));
    }
    auto be64 = [&out](uint64_t v) {
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    out.append(6, '\0');
    out.push_back(2);  // offset size
    out.push_back(1);  // reference size
    be64(objects.size());
    be64(0);
    be64(table);
    return out;
}
std::string ascii(const std::string& s) { return std::string(1, static_cast<char>(0x50 | s.size())) + s; }
std::string utf16(const std::vector<uint16_t>& units) {
    std::string out(1, static_cast<char>(0x60 | units.size()));
    for (uint16_t u : units) {
        out.push_back(static_cast<char>(u >> 8));
        out.push_back(static_cast<char>(u & 0xFF));
    }
    return out;
}
std::string refs(unsigned char marker, const std::vector<int>& list) {
    std::string out(1, static_cast<char>(marker | list.size()));
    for (int r : list) out.push_back(static_cast<char>(r));
    return out;
}
std::string array(const std::vector<int>& items) { return refs(0xA0, items); }
std::string dict(int key, int value) { return std::string{'\xD1', static_cast<char>(key), static_cast<char>(value)}; }
// {"v": object 2, ...}: the form every stored row has.
std::string row(std::vector<std::string> rest) {
    std::vector<std::string> objects = {dict(1, 2), ascii("v")};
    for (auto& o : rest) objects.push_back(std::move(o));
    return bplist(objects);
}

// Another program holding a suite's write lock: a child with a plain SQLite connection of its own
// in a BEGIN IMMEDIATE transaction, from the constructor until release() (or until this process
// ends). The child makes the suite first and stores `key` = `initial` in it.
class LockHolder {
public:
    LockHolder(const std::string& suiteName, const std::string& key = "", const std::string& initial = "") {
        int held[2];
        if (::pipe(held) != 0 || ::pipe(release_) != 0) return;
        child_ = forkRunning([&] {
            ::close(held[0]);
            ::close(release_[1]);
            auto ud = UserDefaults::suite(suiteName);
            if (!ud || (!key.empty() && !ud->set(key, initial))) return false;
            RawConnection raw(ud->databasePath());
            char c = 'h';
            if (!raw.exec("BEGIN IMMEDIATE") || ::write(held[1], &c, 1) != 1) return false;
            if (::read(release_[0], &c, 1) != 1) c = 'd';  // the test process is gone
            return raw.exec("COMMIT");
        });
        ::close(held[1]);
        ::close(release_[0]);
        char c;
        held_ = ::read(held[0], &c, 1) == 1;
        ::close(held[0]);
    }
    ~LockHolder() { finish(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool held() const { return held_; }
    void release() {
        if (release_[1] < 0) return;
        if (::write(release_[1], "r", 1) != 1) held_ = false;
        ::close(release_[1]);
        release_[1] = -1;
    }
    // Releases the lock and gives the child's exit code.
    int finish() {
        release();
        return child_.started() ? child_.wait(30).exitCode() : -1;
    }

private:
    norvia::test::ChildProcess child_;
    int release_[2] = {-1, -1};
    bool held_ = false;
};

// Reads one byte from fd, waiting at most `seconds`; false when none came.
bool readWithin(int fd, double seconds) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, static_cast<int>(seconds * 1000)) == 1 && ::read(fd, &c, 1) == 1;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class UserDefaultsTest : public ::testing::Test {
protected:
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
    ud->set("k", 5);
    EXPECT_EQ(ud->integer("k"), 5);
    EXPECT_FALSE(ud->string("k"));
    EXPECT_TRUE(ud->removeObject("k"));
    EXPECT_FALSE(ud->object("k"));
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
    EXPECT_FALSE(ud->set("k", std::string("nul\0inside", 10)));
    EXPECT_FALSE(ud->set("k", PlistDictionary{{std::string("\xc0\x80"), 1}}));
    EXPECT_EQ(ud->string("k"), "kept");
}

TEST_F(UserDefaultsTest, SuiteNamesThatAreNotPlainNamesAreRefused) {
    const std::vector<std::string> names = {"", ".", "..", "a/b", "../escape", std::string("nul\0x", 5)};
    for (const auto& name : names) EXPECT_EQ(UserDefaults::suite(name), nullptr) << name;
    EXPECT_TRUE(FileManager::defaultManager().contentsOfDirectory(group.containerRoot()).empty());
}

TEST_F(UserDefaultsTest, DatabaseLivesInTheContainerWithPrivateModes) {
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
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
    norvia::test::ChildProcess child([&] {  // no handle of this suite is open yet
        char c;
        ::close(toChild[1]);
        if (::read(toChild[0], &c, 1) != 1) return 2;
        auto ud = UserDefaults::suite(suiteName);
        bool ok = ud && ud->set("nv_tok", "from-child") && ud->set("n", 12) && ud->synchronize();
        return ok ? 0 : 1;
    });
    ASSERT_TRUE(child.started());
    ::close(toChild[0]);
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    EXPECT_FALSE(ud->string("nv_tok"));
    ASSERT_EQ(::write(toChild[1], "g", 1), 1);
    ::close(toChild[1]);
    ASSERT_EQ(child.wait().exitCode(), 0);
    EXPECT_EQ(ud->string("nv_tok"), "from-child");
    EXPECT_EQ(ud->integer("n"), 12);
}

// Three processes (two started copies and this one), each with threads of its own handles, open a
// new suite at the same moment and increment one counter: no increment and no first write is lost.
TEST_F(UserDefaultsTest, UpdateIsAtomicAcrossThreadsAndProcesses) {
    constexpr int kSuites = 4, kWorkers = 2, kThreads = 3, kRounds = 10;
    for (int n = 0; n < kSuites; ++n) {
        const std::string suite = suiteName + "." + std::to_string(n);
        SCOPED_TRACE(suite);
        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        std::ostringstream spec;
        spec << group.containerRoot() << '|' << suite << '|' << "counter" << '|' << kThreads << '|' << kRounds << '|'
             << ready[1] << '|' << go[0];
        std::vector<norvia::test::ChildProcess> workers;
        for (int w = 0; w < kWorkers; ++w) workers.push_back(spawnIncrementWorker(spec.str()));
        char c;
        for (int w = 0; w < kWorkers; ++w) ASSERT_EQ(::read(ready[0], &c, 1), 1);
        const std::string goBytes(kWorkers, 'g');
        ASSERT_EQ(::write(go[1], goBytes.data(), goBytes.size()), static_cast<ssize_t>(goBytes.size()));
        EXPECT_TRUE(runIncrements(suite, "counter", kThreads, kRounds));
        for (auto& w : workers) EXPECT_EQ(w.wait().exitCode(), 0);
        for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
        auto ud = UserDefaults::suite(suite);
        ASSERT_NE(ud, nullptr);
        // What a worker kept when it left (it leaves with _Exit, running no exit handler) is in its
        // journal, and this process takes it in.
        EXPECT_TRUE(eventually([&] { return ud->integer("counter") == (kWorkers + 1) * kThreads * kRounds; }))
            << ud->integer("counter").value_or(-1);
    }
}

TEST_F(UserDefaultsTest, UpdateRemovesOnAbsentAndRollsBackOnException) {
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    ud->set("t", PlistDictionary{{"id", PlistStringArray{"u"}}});
    std::optional<PlistValue> seen;
    EXPECT_TRUE(ud->update("t", [&](std::optional<PlistValue> v) {
        seen = v;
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
    auto a = UserDefaults::volatileSuite("volatile-" + group.root());
    auto b = UserDefaults::volatileSuite("volatile-" + group.root());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    a->set("k", true);
    EXPECT_TRUE(b->boolValue("k"));
    EXPECT_TRUE(a->databasePath().empty());
    EXPECT_TRUE(a->synchronize());
}

// Rows that no write of this suite makes, planted in the database as a damaged file or another
// program could leave them: each reads as absent, in every read, and leaves its neighbours alone.
// (The first ones made libplist abort the reading process.)
TEST_F(UserDefaultsTest, CorruptedRowsReadAsAbsent) {
    std::vector<std::string> deep;
    for (int i = 0; i < 200; ++i) deep.push_back(array({i + 3}));
    deep.push_back(ascii("leaf"));
    struct Case {
        const char* key;
        std::string bytes;
    };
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
    EXPECT_EQ(ud->dictionary("control"), (PlistDictionary{{"\xc3\xa9\xf0\x9f\x98\x80", PlistStringArray{"s", "s"}}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_FALSE(ud->object(c.key));
        EXPECT_FALSE(ud->string(c.key));
        EXPECT_FALSE(ud->dictionary(c.key));
    }
    auto all = ud->dictionaryRepresentation();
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
// without progress, are kept and seen here, and land as soon as the lock frees, with no further
// call of this process.
TEST_F(UserDefaultsTest, WriteThatCannotCommitIsKeptAndCommittedWhenTheLockFrees) {
    LockHolder holder(suiteName, "before", "1");
    ASSERT_TRUE(holder.held());
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    EXPECT_TRUE(ud->set("k", "pending"));
    EXPECT_TRUE(ud->removeObject("before"));
    EXPECT_TRUE(ud->update("n", [](std::optional<PlistValue> v) {
        return std::optional<PlistValue>(PlistValue((v ? v->integerValue().value_or(0) : 0) + 1));
    }));
    EXPECT_EQ(ud->pendingWriteCount(), 3u);
    EXPECT_EQ(ud->string("k"), "pending");
    EXPECT_FALSE(ud->object("before"));
    EXPECT_EQ(ud->integer("n"), 1);
    auto all = ud->dictionaryRepresentation();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_FALSE(ud->synchronize());
    const std::string path = ud->databasePath();
    {
        RawConnection raw(path);
        EXPECT_FALSE(raw.hasRow("k"));
        EXPECT_TRUE(raw.hasRow("before"));
    }
    // Releasing every handle does not drop what is pending.
    ud.reset();
    EXPECT_EQ(holder.finish(), 0);
    RawConnection raw(path);
    EXPECT_TRUE(eventually([&] { return raw.hasRow("k") && raw.hasRow("n") && !raw.hasRow("before"); }));
    ud = UserDefaults::suite(suiteName);
    EXPECT_EQ(ud->pendingWriteCount(), 0u);
    EXPECT_TRUE(ud->synchronize());
    EXPECT_EQ(ud->integer("n"), 1);
}

// A write that returned while the suite stayed locked is committed at exit: the lock frees while
// the process is leaving, and the value lands. When the lock is still held as the process leaves,
// it leaves all the same, within a bound, says so on the console, and the write is kept in its
// journal: the next process that opens the suite takes it in.
TEST_F(UserDefaultsTest, KeptWriteIsCommittedAtExitOrTakenInByTheNextProcess) {
    for (bool freedDuringExit : {true, false}) {
        SCOPED_TRACE(freedDuringExit ? "lock freed during exit" : "lock held past exit");
        const std::string suite = suiteName + (freedDuringExit ? ".freed" : ".held");
        auto holder = std::make_unique<LockHolder>(suite);
        ASSERT_TRUE(holder->held());
        int leaving[2];
        ASSERT_EQ(::pipe(leaving), 0);
        const std::string out = group.root() + "/exit-worker-" + std::to_string(freedDuringExit) + ".txt";
        auto worker =
            spawnWorker(kExitWorkerEnv, group.containerRoot() + "|" + suite + "|" + std::to_string(leaving[1]), out);
        ::close(leaving[1]);
        char c;
        ASSERT_EQ(::read(leaving[0], &c, 1), 1) << readFile(out);  // the worker is in exit()
        ::close(leaving[0]);
        if (freedDuringExit) holder->release();
        EXPECT_EQ(worker.wait(30).exitCode(), 0);
        EXPECT_EQ(holder->finish(), 0);
        const std::string printed = readFile(out);
        const std::string path = group.containerRoot() + "/" + suite + "/Library/Preferences/" + suite + ".sqlite";
        if (freedDuringExit) {
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_NE(
                printed.find("The storage suite " + suite + " at " + path +
                             ": 1 write could not be committed before exit (the database stayed locked); kept in " +
                             path + ".journals/"),
                std::string::npos)
                << printed;
            EXPECT_NE(printed.find(" for the next process of the app group to take in: k\n"), std::string::npos)
                << printed;
        }
        auto ud = UserDefaults::suite(suite);
        ASSERT_NE(ud, nullptr);
        EXPECT_TRUE(eventually([&] { return ud->string("k") == "kept at exit"; }));
        EXPECT_TRUE(eventually([&] { return RawConnection(path).hasRow("k"); }));
    }
}

// Two processes keep a set or a removal of the same key while a third holds the suite's lock. Once
// it lets go, the key holds the result of the later call, whichever process commits first: a kept
// set or removal never overwrites the write of a later call, in this process or another. (A kept
// update instead runs again on what is stored when it commits: see GroupDatabasesTest.)
TEST_F(UserDefaultsTest, KeptWritesLandInTheOrderOfTheirCalls) {
    enum Op : char { kSet = 's', kRemove = 'r' };
    struct Case {
        const char* name;
        bool childFirst;
        Op first, second;
        std::optional<std::string> expected;
    };
    // The key starts as "0"; the child's values are "B", this process's "A".
    const std::vector<Case> cases = {
        {"set, then a later set here", true, kSet, kSet, "A"},
        {"set here, then a later set", false, kSet, kSet, "B"},
        {"set, then a later removal here", true, kSet, kRemove, std::nullopt},
        {"removal here, then a later set", false, kRemove, kSet, "B"},
    };
    auto apply = [](UserDefaults& ud, char op, const std::string& who) {
        return op == kSet ? ud.set("k", who) : ud.removeObject("k");
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string suite = suiteName + ".c" + std::to_string(i);
        int toChild[2], fromChild[2];
        ASSERT_EQ(::pipe(toChild), 0);
        ASSERT_EQ(::pipe(fromChild), 0);
        auto child = forkRunning([&] {  // before this process opens the suite
            ::close(toChild[1]);
            ::close(fromChild[0]);
            char op;
            if (::read(toChild[0], &op, 1) != 1) return false;
            auto ud = UserDefaults::suite(suite);
            const char done = ud && apply(*ud, op, "B") && ud->pendingWriteCount() == 1 ? 'd' : 'f';
            if (::write(fromChild[1], &done, 1) != 1 || ::read(toChild[0], &op, 1) != 1) return false;
            // (Asks rather than waits: under ThreadSanitizer a forked child commits without a thread.)
            return eventually([&] { return ud->synchronize(); });
        });
        ::close(toChild[0]);
        ::close(fromChild[1]);
        LockHolder holder(suite, "k", "0");
        ASSERT_TRUE(holder.held());
        auto ud = UserDefaults::suite(suite);
        ASSERT_NE(ud, nullptr);
        auto childCall = [&](char op) {
            char reply = 0;
            ASSERT_EQ(::write(toChild[1], &op, 1), 1);
            ASSERT_EQ(::read(fromChild[0], &reply, 1), 1);
            EXPECT_EQ(reply, 'd');
        };
        if (c.childFirst) {
            childCall(c.first);
            EXPECT_TRUE(apply(*ud, c.second, "A"));
        } else {
            EXPECT_TRUE(apply(*ud, c.first, "A"));
            childCall(c.second);
        }
        EXPECT_EQ(ud->pendingWriteCount(), 1u);
        EXPECT_EQ(holder.finish(), 0);
        ASSERT_EQ(::write(toChild[1], "e", 1), 1);
        EXPECT_EQ(child.wait(30).exitCode(), 0);
        EXPECT_TRUE(eventually([&] { return ud->pendingWriteCount() == 0; }));
        EXPECT_EQ(ud->string("k"), c.expected);
        RawConnection raw(ud->databasePath());
        EXPECT_EQ(raw.hasRow("k"), c.expected.has_value());
        for (int fd : {toChild[1], fromChild[0]}) ::close(fd);
    }
}

// A child forked while a thread of this process is inside a write (asleep, waiting for a lock that
// another process holds) gets connections of its own: its writes land and it never hangs on what
// the parent's thread held at the fork.
TEST_F(UserDefaultsTest, ChildForkedDuringAWriteUsesItsOwnConnection) {
    LockHolder holder(suiteName, "before", "1");
    ASSERT_TRUE(holder.held());
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        writing = true;
        ud->set("parent", "from the parent's thread");
    });
    while (!writing) std::this_thread::yield();
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    auto child = forkRunning([&] {  // the writer is asleep in its wait for the lock
        ::close(toChild[1]);
        ::close(fromChild[0]);
        auto mine = UserDefaults::suite(suiteName);
        char c = 's';
        if (!mine || !mine->set("child", "from the child") || ::write(fromChild[1], &c, 1) != 1 ||
            ::read(toChild[0], &c, 1) != 1)
            return false;
        return eventually([&] { return mine->synchronize(); }) && mine->string("child") == "from the child" &&
               mine->string("before") == "1";
    });
    ::close(toChild[0]);
    ::close(fromChild[1]);
    EXPECT_TRUE(readWithin(fromChild[0], 30));  // the child's set returned
    writer.join();
    EXPECT_EQ(holder.finish(), 0);
    ASSERT_EQ(::write(toChild[1], "g", 1), 1);
    EXPECT_EQ(child.wait(30).exitCode(), 0);
    EXPECT_TRUE(eventually([&] { return ud->pendingWriteCount() == 0; }));
    RawConnection raw(ud->databasePath());
    EXPECT_TRUE(raw.hasRow("child"));
    EXPECT_TRUE(raw.hasRow("parent"));
    for (int fd : {toChild[1], fromChild[0]}) ::close(fd);
}

// The suite's set-up lock is held by another process when the suite is first opened: the handle
// keeps this process's writes in memory, says why it is not open, and opens the database once the
// lock frees, carrying what it kept into it. Every handle of the process is that one.
TEST_F(UserDefaultsTest, FailedFirstOpenIsRetriedAndKeepsOneView) {
    const std::string dir = group.containerRoot() + "/" + suiteName + "/Library/Preferences";
    ASSERT_TRUE(FileManager::defaultManager().createDirectory(dir, true, nullptr, 0700));
    const std::string path = dir + "/" + suiteName + ".sqlite";
    int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto ud = UserDefaults::suite(suiteName);
    ASSERT_NE(ud, nullptr);
    EXPECT_EQ(ud->databasePath(), path);
    EXPECT_FALSE(ud->isOpen());
    EXPECT_EQ(ud->openError(), "its set-up lock " + path + ".lock is held by another process");
    EXPECT_TRUE(ud->set("nv_badge", 3));
    EXPECT_TRUE(ud->removeObject("gone"));
    EXPECT_EQ(UserDefaults::suite(suiteName), ud);
    EXPECT_EQ(UserDefaults::suite(suiteName)->integer("nv_badge"), 3);
    EXPECT_FALSE(ud->synchronize());
    ::close(fd);  // releases the set-up lock
    EXPECT_TRUE(eventually([&] { return ud->isOpen() && ud->pendingWriteCount() == 0; }));
    EXPECT_EQ(ud->openError(), "");
    RawConnection raw(path);
    EXPECT_TRUE(raw.hasRow("nv_badge"));
    EXPECT_EQ(ud->integer("nv_badge"), 3);
}

// Eight processes write one suite at once, each its own keys and one shared counter; then every
// write is in the database. With a busy time-out of 1 ms many writes are kept pending on the way
// and committed later (a kept update gives way to a later one of another process, which did not see
// it, so the counter is only checked with the normal time-out).
TEST_F(UserDefaultsTest, WritersInManyProcessesLoseNoWrite) {
    constexpr int kProcesses = 8, kKeys = 60;
    for (int timeoutMs : {5000, 1}) {
        SCOPED_TRACE(timeoutMs);
        const std::string suite = suiteName + ".t" + std::to_string(timeoutMs);
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<norvia::test::ChildProcess> writers;
        for (int p = 0; p < kProcesses; ++p)
            writers.push_back(forkRunning([&, p] {
                ::close(go[1]);
                char c;
                if (::read(go[0], &c, 1) != 1) return false;
                auto ud = UserDefaults::suite(suite);
                if (!ud) return false;
                for (int i = 0; i < kKeys; ++i) {
                    const std::string key = "w" + std::to_string(p) + "." + std::to_string(i);
                    if (!ud->set(key, i) || !ud->set(key, i + 1)) return false;
                    if (!ud->update("counter", [](std::optional<PlistValue> v) {
                            return std::optional<PlistValue>(PlistValue((v ? v->integerValue().value_or(0) : 0) + 1));
                        }))
                        return false;
                }
                // A process that saw another one hold the lock tries only briefly until that one is
                // seen to commit, so synchronize() may give up while others still write: what it kept
                // lands in the background, before this child ends.
                return eventually([&] { return ud->synchronize() && ud->pendingWriteCount() == 0; });
            }));
        const std::string goBytes(kProcesses, 'g');
        ASSERT_EQ(::write(go[1], goBytes.data(), goBytes.size()), static_cast<ssize_t>(goBytes.size()));
        for (auto& w : writers) EXPECT_EQ(w.wait().exitCode(), 0);
        ::close(go[0]);
        ::close(go[1]);
        auto ud = UserDefaults::suite(suite);
        ASSERT_NE(ud, nullptr);
        auto all = ud->dictionaryRepresentation();
        for (int p = 0; p < kProcesses; ++p)
            for (int i = 0; i < kKeys; ++i) {
                const std::string key = "w" + std::to_string(p) + "." + std::to_string(i);
                ASSERT_EQ(all.count(key), 1u) << key;
                EXPECT_EQ(all[key], PlistValue(i + 1)) << key;
            }
        if (timeoutMs == 5000) {
            EXPECT_EQ(ud->integer("counter"), kProcesses * kKeys);
        }
    }
}
