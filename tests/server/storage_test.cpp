// The storage contract: the same cases against SQLite and a real PostgreSQL 15 (started by the
// test itself, see postgres_harness.h), then what is particular to each.
#include "server/postgres_harness.h"
#include "server/storage.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarvo::server {
namespace {

using protocol::ImageId;
using test::PostgresHarness;

// ---- helpers ------------------------------------------------------------------------------

ImageId MakeId(std::uint32_t n, std::uint8_t tag = 0x5a)
{
    return {tag,
            0x00,
            static_cast<std::uint8_t>(n >> 24),
            static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n),
            0x00,
            0xff};
}

std::string RandomBytes(std::uint64_t seed, std::size_t size)
{
    std::mt19937_64 random(seed);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(random() & 0xff);
    return out;
}

StoredImage MakeImage(const ImageId& id, std::int64_t createdAt, std::string cipher,
                      std::string annotation = {})
{
    StoredImage image;
    image.id = id;
    image.createdAt = createdAt;
    image.cipher = std::move(cipher);
    image.annotation = std::move(annotation);
    return image;
}

std::string Hex(const ImageId& id)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : id) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Field by field, and the ciphertext without printing a megabyte when it differs.
::testing::AssertionResult Same(const std::optional<StoredImage>& got, const StoredImage& want)
{
    if (!got) return ::testing::AssertionFailure() << "image " << Hex(want.id) << " is missing";
    if (got->id != want.id)
        return ::testing::AssertionFailure() << "id " << Hex(got->id) << " != " << Hex(want.id);
    if (got->createdAt != want.createdAt)
        return ::testing::AssertionFailure()
               << "createdAt " << got->createdAt << " != " << want.createdAt;
    if (got->annotation != want.annotation)
        return ::testing::AssertionFailure()
               << "annotation \"" << got->annotation << "\" != \"" << want.annotation << "\"";
    if (got->cipher.size() != want.cipher.size())
        return ::testing::AssertionFailure()
               << "cipher of " << got->cipher.size() << " bytes, want " << want.cipher.size();
    const auto mismatch =
        std::mismatch(got->cipher.begin(), got->cipher.end(), want.cipher.begin());
    if (mismatch.first != got->cipher.end())
        return ::testing::AssertionFailure()
               << "cipher differs at byte " << (mismatch.first - got->cipher.begin());
    return ::testing::AssertionSuccess();
}

std::string TempDir(const char* what)
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string("tarvo-") + what + "-XXXXXX"))
            .string();
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}

mode_t ModeOf(const std::string& path)
{
    struct stat st
    {
    };
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// ---- the two backends ---------------------------------------------------------------------

// Where one test's data lives. Open() may be called again (after the last store was
// destroyed) and sees the same data.
class Backend
{
public:
    virtual ~Backend() = default;
    virtual std::unique_ptr<Storage> Open() = 0;
};

class SqliteBackend final : public Backend
{
public:
    SqliteBackend() : root_(TempDir("sqlite")) {}
    ~SqliteBackend() override
    {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    bool Ok(std::string& why) const
    {
        why = "cannot create a temporary folder";
        return !root_.empty();
    }
    std::unique_ptr<Storage> Open() override { return OpenStorage("", root_ + "/data"); }

private:
    std::string root_;
};

class PostgresBackend final : public Backend
{
public:
    PostgresBackend()
    {
        auto& pg = PostgresHarness::Shared();
        if (pg.Running()) url_ = pg.CreateDatabase("contract", &name_);
        if (url_.empty()) error_ = pg.Error();
    }
    ~PostgresBackend() override
    {
        if (!name_.empty()) PostgresHarness::Shared().DropDatabase(name_);
    }
    bool Ok(std::string& why) const
    {
        why = "PostgreSQL test cluster: " + error_;
        return !url_.empty();
    }
    std::unique_ptr<Storage> Open() override { return OpenStorage(url_, ""); }
    const std::string& Name() const { return name_; }
    const std::string& Url() const { return url_; }

private:
    std::string url_, name_, error_;
};

struct BackendKind
{
    const char* name;
    std::function<std::unique_ptr<Backend>(std::string& why)> make;
};

template <class T> std::unique_ptr<Backend> Make(std::string& why)
{
    auto backend = std::make_unique<T>();
    if (!backend->Ok(why)) return nullptr;
    return backend;
}

// gtest names the parameter in test listings (and so in ctest's names): the name, not bytes.
void PrintTo(const BackendKind& kind, std::ostream* out)
{
    *out << kind.name;
}

const BackendKind kSqlite{"Sqlite", Make<SqliteBackend>};
const BackendKind kPostgres{"Postgres", Make<PostgresBackend>};

class StorageContract : public ::testing::TestWithParam<BackendKind>
{
protected:
    void SetUp() override
    {
        std::string why;
        backend_ = GetParam().make(why);
        ASSERT_NE(backend_, nullptr) << why;
        ASSERT_NO_THROW(store_ = backend_->Open());
        ASSERT_NE(store_, nullptr);
    }
    void TearDown() override { store_.reset(); }

    void Reopen()
    {
        store_.reset();
        store_ = backend_->Open();
    }

    std::unique_ptr<Backend> backend_;
    std::unique_ptr<Storage> store_;
};

// ---- the contract -------------------------------------------------------------------------

TEST_P(StorageContract, RoundTripKeepsEveryByte)
{
    std::string everyByte;
    for (int i = 0; i < 256; ++i)
        everyByte += static_cast<char>(i);
    everyByte = std::string(3, '\0') + everyByte + everyByte + std::string(3, '\0');
    std::string big = RandomBytes(1, 1 << 20); // 1 MiB, zero bytes included
    big[0] = big[1000] = big[big.size() - 1] = '\0';

    const std::vector<StoredImage> images = {
        MakeImage({0, 0, 0, 0, 0, 0, 0, 0}, 1700000000, everyByte, "zeros in the id"),
        MakeImage({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 1700000001, big,
                  "one mebibyte"),
        MakeImage(MakeId(3), 1700000002, std::string("\0", 1), ""),
        MakeImage(MakeId(4), 0, "", "an empty body"),
        MakeImage(MakeId(5), -1, "negative time", ""),
        MakeImage(MakeId(6), INT64_MAX, "far future", ""),
    };
    for (const auto& image : images)
        ASSERT_EQ(store_->Put(image), PutResult::Stored) << Hex(image.id);
    for (const auto& image : images)
        EXPECT_TRUE(Same(store_->Get(image.id), image));
}

TEST_P(StorageContract, DuplicateNeverOverwrites)
{
    const auto first = MakeImage(MakeId(1), 100, RandomBytes(2, 5000), "first");
    ASSERT_EQ(store_->Put(first), PutResult::Stored);
    EXPECT_EQ(store_->Put(MakeImage(MakeId(1), 200, RandomBytes(3, 7000), "second")),
              PutResult::Duplicate);
    EXPECT_EQ(store_->Put(MakeImage(MakeId(1), 100, "", "")), PutResult::Duplicate);
    EXPECT_EQ(store_->Put(first), PutResult::Duplicate);
    EXPECT_TRUE(Same(store_->Get(MakeId(1)), first));
    EXPECT_EQ(store_->List(INT64_MIN).size(), 1u);
}

TEST_P(StorageContract, GetUnknownIsNothing)
{
    EXPECT_FALSE(store_->Get(MakeId(1)).has_value());
    ASSERT_EQ(store_->Put(MakeImage(MakeId(1), 100, "x")), PutResult::Stored);
    EXPECT_FALSE(store_->Get(MakeId(2)).has_value());
    EXPECT_FALSE(store_->Get(MakeId(1, 0x5b)).has_value());
    EXPECT_TRUE(store_->Get(MakeId(1)).has_value());
}

TEST_P(StorageContract, RemoveTakesOnlyThatImage)
{
    const auto keep = MakeImage(MakeId(2), 100, "keep", "stays");
    ASSERT_EQ(store_->Put(MakeImage(MakeId(1), 100, "gone")), PutResult::Stored);
    ASSERT_EQ(store_->Put(keep), PutResult::Stored);
    EXPECT_TRUE(store_->Remove(MakeId(1)));
    EXPECT_FALSE(store_->Get(MakeId(1)).has_value());
    EXPECT_FALSE(store_->Remove(MakeId(1)));
    EXPECT_FALSE(store_->Remove(MakeId(3)));
    EXPECT_TRUE(Same(store_->Get(MakeId(2)), keep));
    // The id is free again once its image is gone.
    EXPECT_EQ(store_->Put(MakeImage(MakeId(1), 300, "again")), PutResult::Stored);
}

TEST_P(StorageContract, ListSinceIsOldestFirstWithSizes)
{
    // Out of order on purpose; two at the same second.
    ASSERT_EQ(store_->Put(MakeImage(MakeId(30), 300, std::string(30, 'c'), "third")),
              PutResult::Stored);
    ASSERT_EQ(store_->Put(MakeImage(MakeId(10), 100, std::string(10, 'a'), "first")),
              PutResult::Stored);
    ASSERT_EQ(store_->Put(MakeImage(MakeId(22), 200, std::string(22, 'b'), "second b")),
              PutResult::Stored);
    ASSERT_EQ(store_->Put(MakeImage(MakeId(21), 200, std::string(21, 'b'), "second a")),
              PutResult::Stored);
    ASSERT_EQ(store_->Put(MakeImage(MakeId(99), 250, RandomBytes(4, 100000), "Скриншот 📷")),
              PutResult::Stored);

    const auto all = store_->List(INT64_MIN);
    ASSERT_EQ(all.size(), 5u);
    const std::vector<std::int64_t> times = {all[0].createdAt, all[1].createdAt, all[2].createdAt,
                                             all[3].createdAt, all[4].createdAt};
    EXPECT_EQ(times, (std::vector<std::int64_t>{100, 200, 200, 250, 300}));
    EXPECT_EQ(all[0].id, MakeId(10));
    EXPECT_EQ(all[0].size, 10u);
    EXPECT_EQ(all[0].annotation, "first");
    EXPECT_EQ(all[3].id, MakeId(99));
    EXPECT_EQ(all[3].size, 100000u);
    EXPECT_EQ(all[3].annotation, "Скриншот 📷");
    EXPECT_EQ(all[4].id, MakeId(30));
    EXPECT_EQ(all[4].size, 30u);

    // "At or after": the boundary is in.
    const auto since = store_->List(200);
    ASSERT_EQ(since.size(), 4u);
    EXPECT_EQ(since[0].createdAt, 200);
    EXPECT_EQ(since[1].createdAt, 200);
    // Same second: the order is still fixed (by id), and both are there with their own sizes.
    EXPECT_EQ(since[0].id, MakeId(21));
    EXPECT_EQ(since[0].size, 21u);
    EXPECT_EQ(since[0].annotation, "second a");
    EXPECT_EQ(since[1].id, MakeId(22));
    EXPECT_EQ(since[1].size, 22u);

    EXPECT_EQ(store_->List(301).size(), 0u);
    EXPECT_EQ(store_->List(300).size(), 1u);
}

TEST_P(StorageContract, RemoveOlderThanTakesOnlyOlder)
{
    for (std::uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(store_->Put(MakeImage(MakeId(i), 1000 + 10 * i, "body " + std::to_string(i))),
                  PutResult::Stored);
    EXPECT_EQ(store_->RemoveOlderThan(1000), 0u);
    EXPECT_EQ(store_->RemoveOlderThan(1030), 3u); // 1000, 1010, 1020; 1030 stays
    EXPECT_FALSE(store_->Get(MakeId(2)).has_value());
    EXPECT_TRUE(Same(store_->Get(MakeId(3)), MakeImage(MakeId(3), 1030, "body 3")));
    const auto left = store_->List(INT64_MIN);
    ASSERT_EQ(left.size(), 7u);
    EXPECT_EQ(left.front().createdAt, 1030);
    EXPECT_EQ(store_->RemoveOlderThan(1030), 0u);
    EXPECT_EQ(store_->RemoveOlderThan(INT64_MAX), 7u);
    EXPECT_TRUE(store_->List(INT64_MIN).empty());
}

TEST_P(StorageContract, ConcurrentPutsAreAllStoredAndNoneMixedUp)
{
    constexpr std::uint32_t kThreads = 16;
    constexpr std::uint32_t kPerThread = 20;
    auto imageFor = [](std::uint32_t thread, std::uint32_t i) {
        const std::uint32_t n = thread * 1000 + i;
        // Sizes from a few bytes to 64 KiB, so some bodies go out of line and some do not.
        const std::size_t size = 1 + (static_cast<std::size_t>(n) * 7919) % 65536;
        return MakeImage(MakeId(n, static_cast<std::uint8_t>(thread)), 5000 + n,
                         RandomBytes(n, size),
                         "thread " + std::to_string(thread) + " image " + std::to_string(i) + " ✓");
    };

    std::atomic<int> failures{0};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (std::uint32_t i = 0; i < kPerThread; ++i) {
                    const auto image = imageFor(t, i);
                    if (store_->Put(image) != PutResult::Stored)
                        throw std::runtime_error("not stored");
                    // Reads among the writes: each thread reads back what it just wrote.
                    if (!Same(store_->Get(image.id), image))
                        throw std::runtime_error("read back differs");
                    if (i % 5 == 0) (void)store_->List(INT64_MIN);
                }
            } catch (const std::exception& e) {
                errors[t] = e.what();
                ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (std::uint32_t t = 0; t < kThreads; ++t)
        EXPECT_EQ(errors[t], "") << "thread " << t;
    ASSERT_EQ(failures.load(), 0);

    EXPECT_EQ(store_->List(INT64_MIN).size(), kThreads * kPerThread);
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        for (std::uint32_t i = 0; i < kPerThread; ++i) {
            const auto want = imageFor(t, i);
            EXPECT_TRUE(Same(store_->Get(want.id), want));
        }
    }
}

TEST_P(StorageContract, DataSurvivesReopen)
{
    const auto a = MakeImage(MakeId(1), 100, RandomBytes(5, 300000), "before");
    const auto b = MakeImage(MakeId(2), 200, RandomBytes(6, 10), "removed before closing");
    ASSERT_EQ(store_->Put(a), PutResult::Stored);
    ASSERT_EQ(store_->Put(b), PutResult::Stored);
    ASSERT_TRUE(store_->Remove(b.id));
    ASSERT_NO_THROW(Reopen());
    EXPECT_TRUE(Same(store_->Get(a.id), a));
    EXPECT_FALSE(store_->Get(b.id).has_value());
    EXPECT_EQ(store_->Put(a), PutResult::Duplicate);
    ASSERT_NO_THROW(Reopen()); // and opening an existing store twice is fine
    EXPECT_EQ(store_->List(INT64_MIN).size(), 1u);
}

TEST_P(StorageContract, AnnotationsKeepUtf8)
{
    const std::vector<std::string> annotations = {
        "Снимок экрана: ошибка в окне «Настройки»",
        "emoji 😀🖼️👍🏽 and a flag 🇫🇮",
        "mixed: Ж ж 中文 العربية ✓ — “quotes” \\ ' \" % _ ; DROP TABLE images; --",
        "",
        std::string(5000, 'x') + "ё",
    };
    for (std::uint32_t i = 0; i < annotations.size(); ++i)
        ASSERT_EQ(store_->Put(MakeImage(MakeId(i), 100 + i, "c", annotations[i])),
                  PutResult::Stored);
    for (std::uint32_t i = 0; i < annotations.size(); ++i) {
        const auto got = store_->Get(MakeId(i));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->annotation, annotations[i]);
    }
    const auto list = store_->List(INT64_MIN);
    ASSERT_EQ(list.size(), annotations.size());
    for (std::uint32_t i = 0; i < annotations.size(); ++i)
        EXPECT_EQ(list[i].annotation, annotations[i]);
}

// A child process puts images and reports each one only after Put returned; the test kills it
// with SIGKILL mid-stream. Every reported image must be there, whole.
TEST_P(StorageContract, AcknowledgedPutsSurviveKill9)
{
    store_.reset(); // nothing of ours open across fork()
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    auto imageFor = [](std::uint32_t n) {
        return MakeImage(MakeId(n, 0x77), 9000 + n, RandomBytes(1000 + n, 20000 + n * 13),
                         "acked " + std::to_string(n));
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(acks[0]);
        try {
            auto store = backend_->Open();
            for (std::uint32_t n = 0;; ++n) {
                if (store->Put(imageFor(n)) != PutResult::Stored) _exit(3);
                if (write(acks[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(4);
            }
        } catch (...) {
            _exit(2);
        }
    }
    close(acks[1]);
    std::vector<std::uint32_t> acked;
    auto readAck = [&] {
        std::uint32_t n = 0;
        ssize_t got = 0;
        while (got < static_cast<ssize_t>(sizeof n)) {
            const ssize_t r = read(acks[0], reinterpret_cast<char*>(&n) + got,
                                   sizeof n - static_cast<std::size_t>(got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += r;
        }
        acked.push_back(n);
        return true;
    };
    while (acked.size() < 40 && readAck()) {
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    while (readAck()) { // acknowledged before it died: these count too
    }
    close(acks[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended on its own, status " << status;
    ASSERT_GE(acked.size(), 40u);

    ASSERT_NO_THROW(store_ = backend_->Open());
    for (const std::uint32_t n : acked)
        EXPECT_TRUE(Same(store_->Get(MakeId(n, 0x77)), imageFor(n))) << n;
    EXPECT_GE(store_->List(INT64_MIN).size(),
              acked.size()); // one more may have committed unreported
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageContract, ::testing::Values(kSqlite, kPostgres),
                         [](const ::testing::TestParamInfo<BackendKind>& info) {
                             return info.param.name;
                         });

// ---- OpenStorage --------------------------------------------------------------------------

TEST(OpenStorage, UnsupportedSchemeNeverEchoesTheUrl)
{
    for (const char* url :
         {"mysql://tarvo:hunter2secret@db.example/images", "sqlite:///hunter2secret.db",
          "POSTGRESQL://tarvo:hunter2secret@db/x", "hunter2secret"}) {
        try {
            OpenStorage(url, "/nonexistent");
            ADD_FAILURE() << "accepted " << url;
        } catch (const StorageError& e) {
            EXPECT_STREQ(e.what(), "unsupported database URL scheme");
        }
    }
}

TEST(OpenStorage, PostgresErrorsNeverCarryThePassword)
{
    // Unreachable server, malformed percent-encoding in the password, password as a parameter,
    // and a bad parameter next to it (libpq's parser quotes what it trips over).
    const std::vector<std::string> urls = {
        "postgresql://tarvo:hunter2secret@/images?host=/nonexistent-tarvo-dir",
        "postgres://tarvo:hunter2%zzsecret@localhost/images",
        "postgresql://tarvo:hunter2%25secret@/images?host=/nonexistent-tarvo-dir",
        "postgresql:///images?host=/nonexistent-tarvo-dir&password=hunter2secret",
        "postgresql:///images?password=hunter2secret&hunter2secret=1",
        "postgresql://tarvo:hunter2secret@[::1/images",
    };
    for (const auto& url : urls) {
        try {
            OpenStorage(url, "");
            ADD_FAILURE() << "connected with " << url;
        } catch (const StorageError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
            EXPECT_EQ(message.find("secret"), std::string::npos) << message;
            EXPECT_EQ(message.rfind("postgresql: ", 0), 0u) << message;
        }
    }
}

TEST(OpenStorage, EmptyUrlMeansSqliteInAPrivateDataFolder)
{
    const std::string root = TempDir("open");
    ASSERT_FALSE(root.empty());
    const std::string dataDir = root + "/a/b/tarvo-server";
    {
        auto store = OpenStorage("", dataDir + "/");
        ASSERT_EQ(store->Put(MakeImage(MakeId(1), 1, "c")), PutResult::Stored);
        EXPECT_EQ(ModeOf(root + "/a"), 0700u);
        EXPECT_EQ(ModeOf(root + "/a/b"), 0700u);
        EXPECT_EQ(ModeOf(dataDir), 0700u);
        EXPECT_EQ(ModeOf(dataDir + "/images.sqlite3"), 0600u);
        EXPECT_EQ(ModeOf(dataDir + "/images.sqlite3-wal"), 0600u);
        EXPECT_EQ(ModeOf(dataDir + "/images.sqlite3-shm"), 0600u);
    }
    std::filesystem::remove_all(root);
}

// ---- SQLite in particular -----------------------------------------------------------------

class SqliteFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root_ = TempDir("sqlite-file");
        ASSERT_FALSE(root_.empty());
        path_ = root_ + "/images.sqlite3";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // The last column of every row, "|"-joined, read with the sqlite3 API directly.
    std::string Query(const std::string& sql)
    {
        sqlite3* db = nullptr;
        std::string out;
        if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
                int rc;
                while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                    if (!out.empty()) out += "|";
                    const int last = sqlite3_column_count(stmt) - 1; // EXPLAIN's detail is last
                    const unsigned char* text = sqlite3_column_text(stmt, last);
                    out += text ? reinterpret_cast<const char*>(text) : "NULL";
                }
                if (rc != SQLITE_DONE) out = std::string("error: ") + sqlite3_errmsg(db);
            } else {
                out = std::string("error: ") + sqlite3_errmsg(db);
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return out;
    }

    std::string root_, path_;
};

TEST_F(SqliteFile, SchemaVersionWalAndIndex)
{
    OpenSqliteStorage(path_);
    EXPECT_EQ(Query("PRAGMA user_version"), "1");
    EXPECT_EQ(Query("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(Query("SELECT name FROM pragma_table_info('images') ORDER BY cid"),
              "id|created_at|annotation|cipher");
    EXPECT_EQ(Query("SELECT type FROM pragma_table_info('images') ORDER BY cid"),
              "BLOB|INTEGER|TEXT|BLOB");
    EXPECT_EQ(Query("SELECT \"notnull\" FROM pragma_table_info('images') ORDER BY cid"), "1|1|1|1");
    EXPECT_EQ(Query("SELECT pk FROM pragma_table_info('images') ORDER BY cid"), "1|0|0|0");
    EXPECT_EQ(Query("SELECT name FROM pragma_index_info('images_created_at')"), "created_at");
    // The expiry and --since queries use the index.
    EXPECT_NE(Query("EXPLAIN QUERY PLAN DELETE FROM images WHERE created_at < 5")
                  .find("images_created_at"),
              std::string::npos);
}

TEST_F(SqliteFile, IdMustBeEightBytes)
{
    OpenSqliteStorage(path_);
    EXPECT_NE(Query("INSERT INTO images VALUES (x'0102', 1, '', x'00') RETURNING 1").find("error"),
              std::string::npos);
}

TEST_F(SqliteFile, ExistingFileIsMadePrivate)
{
    OpenSqliteStorage(path_);
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    OpenSqliteStorage(path_);
    EXPECT_EQ(ModeOf(path_), 0600u);
}

TEST_F(SqliteFile, NewerSchemaIsRefused)
{
    OpenSqliteStorage(path_);
    Query("PRAGMA user_version = 2");
    try {
        OpenSqliteStorage(path_);
        ADD_FAILURE() << "opened a schema from the future";
    } catch (const StorageError& e) {
        EXPECT_NE(std::string(e.what()).find("schema version 2"), std::string::npos) << e.what();
    }
}

TEST_F(SqliteFile, NotADatabaseIsAStorageError)
{
    {
        std::FILE* f = std::fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("this is not an SQLite database, but it is long enough to have a header.......",
                   f);
        std::fclose(f);
    }
    EXPECT_THROW(OpenSqliteStorage(path_), StorageError);
}

TEST_F(SqliteFile, TwoStoresOnOneFileSeeEachOther)
{
    // A second server on the same file by mistake, or the CLI: busy_timeout, not errors.
    auto a = OpenSqliteStorage(path_);
    auto b = OpenSqliteStorage(path_);
    std::thread writer([&] {
        for (std::uint32_t i = 0; i < 50; ++i)
            a->Put(MakeImage(MakeId(i, 1), i, RandomBytes(i, 5000)));
    });
    for (std::uint32_t i = 0; i < 50; ++i)
        b->Put(MakeImage(MakeId(i, 2), i, RandomBytes(i, 5000)));
    writer.join();
    EXPECT_EQ(a->List(INT64_MIN).size(), 100u);
    EXPECT_EQ(b->List(INT64_MIN).size(), 100u);
}

// ---- PostgreSQL in particular -------------------------------------------------------------

class PostgresDatabase : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto& pg = PostgresHarness::Shared();
        ASSERT_TRUE(pg.Running()) << pg.Error();
        url_ = pg.CreateDatabase("pg", &name_);
        ASSERT_FALSE(url_.empty()) << pg.Error();
    }
    void TearDown() override
    {
        if (!name_.empty()) PostgresHarness::Shared().DropDatabase(name_);
    }
    std::string Sql(const std::string& sql)
    {
        std::string out;
        auto& pg = PostgresHarness::Shared();
        EXPECT_TRUE(pg.Sql(sql, name_, &out)) << pg.Error();
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    std::string url_, name_;
};

TEST_F(PostgresDatabase, SchemaAndIndex)
{
    OpenStorage(url_, "");
    EXPECT_EQ(Sql("SELECT string_agg(column_name || ':' || data_type || ':' || is_nullable, ',' "
                  "ORDER BY ordinal_position)"
                  " FROM information_schema.columns WHERE table_name = 'images'"),
              "id:bytea:NO,created_at:bigint:NO,annotation:text:NO,cipher:bytea:NO");
    EXPECT_EQ(Sql("SELECT indexdef FROM pg_indexes WHERE indexname = 'images_created_at'"),
              "CREATE INDEX images_created_at ON public.images USING btree (created_at)");
    EXPECT_EQ(Sql("SELECT attstorage FROM pg_attribute WHERE attrelid = 'images'::regclass AND "
                  "attname = 'cipher'"),
              "e");
    std::string out;
    EXPECT_FALSE(PostgresHarness::Shared().Sql(
        "INSERT INTO images VALUES ('\\x0102', 1, '', '\\x00')", name_, &out));
    // Opening again with the schema in place (and several opening at once) is fine.
    std::vector<std::thread> openers;
    openers.reserve(8);
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        openers.emplace_back([&] {
            try {
                OpenStorage(url_, "");
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& t : openers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(PostgresDatabase, ConcurrentFirstOpensCreateTheSchemaOnce)
{
    std::vector<std::thread> openers;
    openers.reserve(8);
    std::atomic<int> failures{0};
    for (int i = 0; i < 6; ++i) {
        openers.emplace_back([&, i] {
            try {
                OpenStorage(url_, "")->Put(
                    MakeImage(MakeId(static_cast<std::uint32_t>(i)), 1, "x"));
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& t : openers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Sql("SELECT count(*) FROM images"), "6");
}

TEST_F(PostgresDatabase, ReconnectsAfterTheServerDroppedItsSessions)
{
    auto store = OpenStorage(url_, "");
    const auto image = MakeImage(MakeId(1), 10, RandomBytes(7, 1000), "before");
    ASSERT_EQ(store->Put(image), PutResult::Stored);
    // What a restart or failover does to idle pooled connections.
    Sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
        " WHERE datname = current_database() AND pid <> pg_backend_pid()");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(Same(store->Get(image.id), image));
    EXPECT_EQ(store->Put(MakeImage(MakeId(2), 20, "after")), PutResult::Stored);
    Sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
        " WHERE datname = current_database() AND pid <> pg_backend_pid()");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(store->List(INT64_MIN).size(), 2u);
    EXPECT_TRUE(store->Remove(MakeId(2)));
}

TEST_F(PostgresDatabase, ServerErrorsAreStorageErrors)
{
    auto store = OpenStorage(url_, "");
    Sql("DROP TABLE images");
    EXPECT_THROW(store->Put(MakeImage(MakeId(1), 1, "x")), StorageError);
    EXPECT_THROW(store->Get(MakeId(1)), StorageError);
    EXPECT_THROW(store->List(0), StorageError);
    try {
        store->Remove(MakeId(1));
        ADD_FAILURE();
    } catch (const StorageError& e) {
        EXPECT_NE(std::string(e.what()).find("images"), std::string::npos) << e.what();
    }
}

TEST_F(PostgresDatabase, UnknownDatabaseFailsAtOpen)
{
    const std::string url = PostgresHarness::Shared().Url("no_such_database_here");
    EXPECT_THROW(OpenStorage(url, ""), StorageError);
}

} // namespace
} // namespace tarvo::server
