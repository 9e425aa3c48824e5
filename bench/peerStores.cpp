// The peers: SQLite, RocksDB and LMDB, each keyed by the guid and holding the
// segment's sections as one value (a 24-byte table of section lengths, then the
// section bytes: SegmentKind::value). Each keeps one database per volume,
// chosen by segment number as the floor chooses its directory. Stores are
// shared by the benchmark threads; each worker holds its own connection,
// transaction handle or buffers.
#include <lmdb.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/slice.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bench/stores.h"

namespace bench {

namespace {

// Turns a segment index into one database operation on each of three embedded engines, behind the
// shared Store and Worker interface. A store opens its databases first and must outlive its
// workers, which keep references into it. An operation picks a database by index modulo their
// number, uses the segment's guid as key and, for part of a value, skips the length table and the
// earlier sections. Failures while opening throw std::runtime_error; a failed operation ends here,
// where the engine's own text is printed and false returned, so callers can pass the result
// straight on.
bool failed(const char* store, const char* step, uint64_t index, const std::string& why) {
    fprintf(stderr, "%s: %s of segment %llu failed: %s\n", store, step,
            static_cast<unsigned long long>(index), why.c_str());
    return false;
}

// One scoped holder per handle of the peers' C interfaces.
struct SqliteCloser {
    // sqlite3_close refuses to close a connection that still has unfinalized statements, so every
    // Statement has to be destroyed before its SqliteHandle.
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
struct EnvCloser {
    void operator()(MDB_env* env) const { mdb_env_close(env); }
};
// Covers reset read transactions as well as open write transactions. mdb_txn_commit frees the
// transaction itself, even when it fails, so a holder must release its pointer before a commit or
// the transaction would be freed twice.
struct TxnAborter {
    void operator()(MDB_txn* txn) const { mdb_txn_abort(txn); }
};
typedef std::unique_ptr<sqlite3, SqliteCloser> SqliteHandle;
typedef std::unique_ptr<sqlite3_stmt, StatementFinalizer> Statement;
typedef std::unique_ptr<MDB_env, EnvCloser> EnvHandle;
typedef std::unique_ptr<MDB_txn, TxnAborter> TxnHandle;

// Where section type's bytes start in a stored value.
uint64_t valueOffset(const SegmentKind& kind, int type) {
    // With the 24-byte table, a section whose offset among the sections is 1000 starts at byte
    // 1024 of the value.
    return SegmentKind::kTableBytes + kind.sectionOffset(type);
}

// ---------------------------------------------------------------------------
// SQLite: a rowid table with the guid as its unique key and the value as a
// BLOB; WAL, synchronous OFF (NORMAL for the syncing workloads). Windows and
// in-place writes go through incremental BLOB I/O, so only the pages touched
// are read or written. Writers of one database are serialised in-process,
// which spares them SQLite's sleeping busy handler.

struct SqliteDb {
    std::string path;
    std::mutex writeLock;  // one writer per database at a time
};

// Owns the path and write lock of each database but keeps no connection open. Each SqliteDb sits
// behind a unique_ptr because a mutex cannot be moved and the connections hold references to it,
// which must stay valid while the vector grows.
class SqliteStore : public Store {
public:
    explicit SqliteStore(const std::vector<std::string>& volumes) {
        for (const std::string& v : volumes) {
            makeDirs(v + "/sqlite");
            auto db = std::make_unique<SqliteDb>();
            db->path = v + "/sqlite/segments.db";
            m_dbs.push_back(std::move(db));
        }
        // The schema, made once; workers open their own connections.
        for (auto& db : m_dbs) {
            sqlite3* raw = nullptr;
            const int opened = sqlite3_open(db->path.c_str(), &raw);
            SqliteHandle handle(raw);  // a failed open still hands out a handle to close
            if (opened != SQLITE_OK) throw std::runtime_error("sqlite open " + db->path);
            char* err = nullptr;
            // WAL mode is recorded in the database file, so the connections opened later by
            // workers get it without asking. IF NOT EXISTS lets a database left by an earlier run
            // be opened again with its rows.
            int rc = sqlite3_exec(handle.get(),
                                  "PRAGMA journal_mode=WAL;"
                                  "CREATE TABLE IF NOT EXISTS segments("
                                  "guid TEXT PRIMARY KEY, value BLOB NOT NULL);",
                                  nullptr, nullptr, &err);
            // The message belongs to SQLite, so it is copied before it is freed; both steps accept
            // the null left by a successful run.
            std::string why = err ? err : "";
            sqlite3_free(err);
            if (rc != SQLITE_OK) throw std::runtime_error("sqlite schema: " + why);
        }
    }
    std::unique_ptr<Worker> worker() override;
    std::vector<std::unique_ptr<SqliteDb>> m_dbs;
};

// One connection to one database with its prepared statements.
class SqliteConnection {
public:
    // Without SQLITE_OPEN_CREATE the file must already exist, which the store's constructor sees
    // to. SQLITE_OPEN_NOMUTEX drops SQLite's own locking of the connection, so two threads must
    // not use one connection at the same time.
    explicit SqliteConnection(SqliteDb& db) : m_db(db) {
        sqlite3* raw = nullptr;
        const int opened = sqlite3_open_v2(db.path.c_str(), &raw,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        // Ownership is taken before the result is checked, so a connection whose open failed is
        // still closed when the constructor throws.
        m_handle.reset(raw);
        if (opened != SQLITE_OK) throw std::runtime_error("sqlite open " + db.path);
        // Waits up to 60 seconds for a lock held by another connection before a call gives up with
        // SQLITE_BUSY. The write lock keeps this process's writers apart, so this is for the
        // remaining conflicts.
        sqlite3_busy_timeout(m_handle.get(), 60000);
        setSync(false);
        prepare("INSERT INTO segments(guid, value) VALUES(?1, ?2)", &m_insert);
        prepare("SELECT value FROM segments WHERE guid = ?1", &m_select);
        prepare("SELECT rowid FROM segments WHERE guid = ?1", &m_rowid);
        prepare("DELETE FROM segments WHERE guid = ?1", &m_delete);
        prepare("BEGIN IMMEDIATE", &m_begin);
        prepare("COMMIT", &m_commit);
    }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // synchronous OFF, or NORMAL for a syncing workload; changed only when it differs.
    void setSync(bool sync) {
        if (m_sync == static_cast<int>(sync)) return;
        sqlite3_exec(m_handle.get(), sync ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=OFF",
                     nullptr, nullptr, nullptr);
        m_sync = sync;
    }

    // The INSERT runs as its own transaction, so it has committed by the time the lock is
    // released. A guid already present violates the primary key and gives false. SQLITE_STATIC
    // makes SQLite borrow the guid and the value, so both must stay unchanged until the step is
    // done; the old pointers remain bound afterwards but are replaced before the next step.
    bool insert(const std::string& guid, const SegmentKind& kind, bool sync) {
        setSync(sync);
        std::lock_guard<std::mutex> hold(m_db.writeLock);
        sqlite3_bind_text(m_insert.get(), 1, guid.data(), static_cast<int>(guid.size()),
                          SQLITE_STATIC);
        sqlite3_bind_blob(m_insert.get(), 2, kind.value.data(), static_cast<int>(kind.value.size()),
                          SQLITE_STATIC);
        return stepDone(m_insert.get());
    }

    // buf must have room for the whole stored value, table included, because the length comes from
    // the row and not from the caller. A missing guid gives false and leaves buf untouched.
    bool selectAll(const std::string& guid, unsigned char* buf) {
        sqlite3_bind_text(m_select.get(), 1, guid.data(), static_cast<int>(guid.size()),
                          SQLITE_STATIC);
        bool ok = sqlite3_step(m_select.get()) == SQLITE_ROW;
        if (ok) {
            const void* blob = sqlite3_column_blob(m_select.get(), 0);
            // The blob pointer is valid only until the statement is stepped or reset, so the copy
            // has to come before the reset, which also ends the read transaction.
            memcpy(buf, blob, static_cast<size_t>(sqlite3_column_bytes(m_select.get(), 0)));
        }
        sqlite3_reset(m_select.get());
        return ok;
    }

    // Reads (or, with write, overwrites) len bytes at off of the guid's value.
    bool blobIo(const std::string& guid, uint64_t off, uint64_t len, unsigned char* buf,
                bool write) {
        sqlite3_int64 rowid = 0;
        // Incremental BLOB I/O addresses a row by rowid, and the guid is a text key, so the rowid
        // is looked up first. An unknown guid ends here with false.
        if (!rowidOf(guid, &rowid)) return false;
        sqlite3_blob* blob = nullptr;
        if (sqlite3_blob_open(m_handle.get(), "main", "segments", "value", rowid, write ? 1 : 0,
                              &blob) != SQLITE_OK)
            return false;
        // A BLOB handle cannot change the size of a value: a range that runs past its end fails
        // and gives false instead of growing it. Offset and length are passed as int, so both must
        // fit in one.
        const int rc =
            write ? sqlite3_blob_write(blob, buf, static_cast<int>(len), static_cast<int>(off))
                  : sqlite3_blob_read(blob, buf, static_cast<int>(len), static_cast<int>(off));
        sqlite3_blob_close(blob);
        return rc == SQLITE_OK;
    }

    // BEGIN IMMEDIATE takes the database's write lock at once, so the rowid lookup and the write
    // see the same state. blobIo uses one pointer type for both directions; when writing it just
    // reads from the buffer, which makes the const_cast harmless.
    bool overwrite(const std::string& guid, uint64_t off, const unsigned char* bytes, uint64_t len,
                   bool sync) {
        setSync(sync);
        std::lock_guard<std::mutex> hold(m_db.writeLock);
        if (!stepDone(m_begin.get())) return false;
        bool ok = blobIo(guid, off, len, const_cast<unsigned char*>(bytes), true);
        // COMMIT runs even after a failed write, because otherwise the transaction would stay open
        // on this connection and the next BEGIN would fail. The result is true when both the write
        // and the commit succeeded.
        if (!stepDone(m_commit.get())) ok = false;
        return ok;
    }

    // Deleting a guid that is not there also ends in SQLITE_DONE and so counts as success. There
    // is no sync argument: the delete runs under the synchronous level that the last insert or
    // overwrite on this connection left.
    bool remove(const std::string& guid) {
        std::lock_guard<std::mutex> hold(m_db.writeLock);
        sqlite3_bind_text(m_delete.get(), 1, guid.data(), static_cast<int>(guid.size()),
                          SQLITE_STATIC);
        return stepDone(m_delete.get());
    }

    // Returns a copy, since SQLite may overwrite its message at the next call on the connection.
    std::string error() const { return sqlite3_errmsg(m_handle.get()); }

private:
    void prepare(const char* sql, Statement* stmt) {
        sqlite3_stmt* raw = nullptr;
        const int rc = sqlite3_prepare_v2(m_handle.get(), sql, -1, &raw, nullptr);
        stmt->reset(raw);
        if (rc != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite prepare: ") +
                                     sqlite3_errmsg(m_handle.get()));
    }
    // For statements that return no rows. The reset follows success and failure alike, because a
    // statement must be reset before it can be bound and run again.
    bool stepDone(sqlite3_stmt* stmt) {
        const bool ok = sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_reset(stmt);
        return ok;
    }
    bool rowidOf(const std::string& guid, sqlite3_int64* rowid) {
        sqlite3_bind_text(m_rowid.get(), 1, guid.data(), static_cast<int>(guid.size()),
                          SQLITE_STATIC);
        const bool ok = sqlite3_step(m_rowid.get()) == SQLITE_ROW;
        if (ok) *rowid = sqlite3_column_int64(m_rowid.get(), 0);
        sqlite3_reset(m_rowid.get());
        return ok;
    }

    SqliteDb& m_db;
    SqliteHandle m_handle;  // declared before the statements: closed after them
    int m_sync = -1;
    Statement m_insert, m_select, m_rowid, m_delete, m_begin, m_commit;
};

// Opens a connection to every database up front, so the cost of opening and preparing falls
// outside the operations. The worker is meant for one thread at a time, like its connections.
class SqliteWorker : public Worker {
public:
    explicit SqliteWorker(SqliteStore& store) {
        for (auto& db : store.m_dbs) m_conns.push_back(std::make_unique<SqliteConnection>(*db));
    }
    bool create(uint64_t index, const SegmentKind& kind, bool sync) override {
        return result("insert", index, conn(index).insert(guidAt(index), kind, sync));
    }
    bool readWindow(uint64_t index, const SegmentKind& kind, int type, uint64_t off, uint64_t len,
                    unsigned char* buf) override {
        return result(
            "blob read", index,
            conn(index).blobIo(guidAt(index), valueOffset(kind, type) + off, len, buf, false));
    }
    bool readAll(uint64_t index, const SegmentKind&, unsigned char* buf) override {
        return result("select", index, conn(index).selectAll(guidAt(index), buf));
    }
    bool readSection(uint64_t index, const SegmentKind& kind, int type,
                     std::vector<unsigned char>& data) override {
        // Sized before the call, since the read takes both its length and its destination from the
        // vector. After a failed read the vector keeps the new size.
        data.resize(kind.sections[type]);
        return result("blob read", index,
                      conn(index).blobIo(guidAt(index), valueOffset(kind, type), data.size(),
                                         data.data(), false));
    }
    bool overwrite(uint64_t index, const SegmentKind& kind, int type, uint64_t off,
                   const unsigned char* bytes, uint64_t len, bool sync) override {
        return result(
            "blob write", index,
            conn(index).overwrite(guidAt(index), valueOffset(kind, type) + off, bytes, len, sync));
    }
    bool remove(uint64_t index) override {
        return result("delete", index, conn(index).remove(guidAt(index)));
    }

private:
    // With three databases, segment 7 goes to number 7 % 3 = 1. Every operation uses the same
    // rule, so a segment is found again where it was created.
    SqliteConnection& conn(uint64_t index) { return *m_conns[index % m_conns.size()]; }
    // The operation has already run when this is entered, so the message is fetched from the same
    // connection before another call can replace it.
    bool result(const char* step, uint64_t index, bool ok) {
        return ok ? true : failed("sqlite", step, index, conn(index).error());
    }
    std::vector<std::unique_ptr<SqliteConnection>> m_conns;
};

std::unique_ptr<Worker> SqliteStore::worker() { return std::make_unique<SqliteWorker>(*this); }

// ---------------------------------------------------------------------------
// RocksDB: BlobDB on (values of 4 KiB and more live in blob files), no
// compression (the bytes are random), background threads for every core. A
// window or a section is cut from the whole value, which is all a Get returns;
// an in-place write is a read, a patch and a Put.

class RocksDbStore : public Store {
public:
    explicit RocksDbStore(const std::vector<std::string>& volumes) {
        rocksdb::Options options;
        options.create_if_missing = true;
        options.IncreaseParallelism(static_cast<int>(std::thread::hardware_concurrency()));
        options.compression = rocksdb::kNoCompression;
        options.enable_blob_files = true;
        // A value of 4096 bytes goes to a blob file and one of 4095 stays in the tables. The split
        // happens when a memtable is flushed, not during the Put.
        options.min_blob_size = 4096;
        options.blob_compression_type = rocksdb::kNoCompression;
        for (const std::string& v : volumes) {
            const std::string path = v + "/rocksdb";
            makeDirs(path);
            rocksdb::DB* db = nullptr;
            rocksdb::Status s = rocksdb::DB::Open(options, path, &db);
            if (!s.ok()) throw std::runtime_error("rocksdb open " + path + ": " + s.ToString());
            m_dbs.emplace_back(db);
        }
    }
    ~RocksDbStore() override {
        for (auto& db : m_dbs) db->Close();
    }
    std::unique_ptr<Worker> worker() override;
    // Memtables to files and compactions done, so no background work of one
    // benchmark runs into the next.
    void flush() override {
        for (auto& db : m_dbs) {
            // Flush waits for the memtable to be written by default, but the new files may trigger
            // compactions, so the loop then polls every 20 ms until none is pending or running.
            db->Flush(rocksdb::FlushOptions());
            while (busy(*db)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    rocksdb::DB& db(uint64_t index) { return *m_dbs[index % m_dbs.size()]; }

private:
    static bool busy(rocksdb::DB& db) {
        // Both start at zero, so a property that cannot be read counts as idle and cannot keep
        // flush waiting.
        uint64_t pending = 0, running = 0;
        db.GetIntProperty(rocksdb::DB::Properties::kCompactionPending, &pending);
        db.GetIntProperty(rocksdb::DB::Properties::kNumRunningCompactions, &running);
        return pending != 0 || running != 0;
    }
    std::vector<std::unique_ptr<rocksdb::DB>> m_dbs;
};

class RocksDbWorker : public Worker {
public:
    explicit RocksDbWorker(RocksDbStore& store) : m_store(store) {}
    bool create(uint64_t index, const SegmentKind& kind, bool sync) override {
        // With sync set, the write-ahead log is synced before Put returns. Put replaces a value
        // already stored under the guid, where the SQLite insert would fail.
        rocksdb::WriteOptions options;
        options.sync = sync;
        const rocksdb::Slice value(reinterpret_cast<const char*>(kind.value.data()),
                                   kind.value.size());
        return check("put", index, m_store.db(index).Put(options, guidAt(index), value));
    }
    bool readWindow(uint64_t index, const SegmentKind& kind, int type, uint64_t off, uint64_t len,
                    unsigned char* buf) override {
        if (!get(index)) return false;
        // The window is not checked against the value's size, so off + len must stay within the
        // section.
        memcpy(buf, m_value.data() + valueOffset(kind, type) + off, len);
        return true;
    }
    bool readAll(uint64_t index, const SegmentKind&, unsigned char* buf) override {
        if (!get(index)) return false;
        memcpy(buf, m_value.data(), m_value.size());
        return true;
    }
    bool readSection(uint64_t index, const SegmentKind& kind, int type,
                     std::vector<unsigned char>& data) override {
        if (!get(index)) return false;
        // Resized after the get, so a failed read leaves the caller's vector as it was, unlike in
        // the other two workers.
        data.resize(kind.sections[type]);
        memcpy(data.data(), m_value.data() + valueOffset(kind, type), data.size());
        return true;
    }
    bool overwrite(uint64_t index, const SegmentKind& kind, int type, uint64_t off,
                   const unsigned char* bytes, uint64_t len, bool sync) override {
        if (!get(index)) return false;
        // The pinned value is read-only, so the patch is made in a copy whose capacity is reused
        // by later calls. For a section offset of 1000 and off = 50, the new bytes start at 24 +
        // 1000 + 50 = 1074. The get and the Put are separate steps, so no other worker may write
        // the same segment in between.
        m_patched.assign(m_value.data(), m_value.size());
        memcpy(&m_patched[valueOffset(kind, type) + off], bytes, len);
        rocksdb::WriteOptions options;
        options.sync = sync;
        return check("put", index, m_store.db(index).Put(options, guidAt(index), m_patched));
    }
    bool remove(uint64_t index) override {
        return check("delete", index,
                     m_store.db(index).Delete(rocksdb::WriteOptions(), guidAt(index)));
    }

private:
    bool get(uint64_t index) {
        // Drops the previous pin before the slice is filled again. The value stays pinned until
        // the next get or the end of the worker, so workers must be destroyed before the store
        // closes its databases.
        m_value.Reset();
        return check(
            "get", index,
            m_store.db(index).Get(rocksdb::ReadOptions(), m_store.db(index).DefaultColumnFamily(),
                                  guidAt(index), &m_value));
    }
    // A guid that is not found arrives as a status that is not ok, so a get of a missing segment
    // is reported as a failure.
    bool check(const char* step, uint64_t index, const rocksdb::Status& s) {
        return s.ok() ? true : failed("rocksdb", step, index, s.ToString());
    }
    RocksDbStore& m_store;
    rocksdb::PinnableSlice m_value;
    std::string m_patched;
};

std::unique_ptr<Worker> RocksDbStore::worker() { return std::make_unique<RocksDbWorker>(*this); }

// ---------------------------------------------------------------------------
// LMDB: one environment per volume, opened MDB_NOSYNC | MDB_NOTLS; a syncing
// workload flushes with mdb_env_sync after its commit, which is what a default
// commit does. Readers renew one read transaction per worker; a write is one
// write transaction (LMDB lets one writer in at a time).

class LmdbStore : public Store {
public:
    explicit LmdbStore(const std::vector<std::string>& volumes) {
        for (const std::string& v : volumes) {
            m_paths.push_back(v + "/lmdb");
            makeDirs(m_paths.back());
        }
        openEnvs();
    }
    void flush() override {
        // The 1 forces the flush; without it LMDB skips the sync in an environment opened with
        // MDB_NOSYNC.
        for (const EnvHandle& env : m_envs) mdb_env_sync(env.get(), 1);
    }
    // Closing the environments removes their memory maps, and reopening gives fresh ones. Read
    // transactions and database handles belong to the old environments, so no worker may be alive
    // across this call; new ones must be made afterwards.
    void unmapFiles() override {
        m_envs.clear();
        m_dbis.clear();
        openEnvs();
    }
    std::unique_ptr<Worker> worker() override;

    // m_envs and m_dbis run in parallel: a handle is used with the environment at the same
    // position.
    std::vector<EnvHandle> m_envs;
    std::vector<MDB_dbi> m_dbis;

private:
    void openEnvs() {
        for (const std::string& path : m_paths) {
            MDB_env* raw = nullptr;
            int rc = mdb_env_create(&raw);
            // Held from here on, because an environment must be closed even when opening it fails.
            // The chain of rc checks skips the remaining steps after the first error and leads to
            // the throw below.
            EnvHandle env(raw);
            // 64ULL << 30 is 68,719,476,736 bytes, or 64 GiB. This is the upper limit of the
            // database and reserves address space, not memory.
            if (rc == 0) rc = mdb_env_set_mapsize(raw, 64ULL << 30);
            // Must be set before the environment is opened. Under MDB_NOTLS a read transaction
            // keeps its reader slot even while reset, and each worker holds one per environment,
            // so this also limits the number of workers alive at once.
            if (rc == 0) rc = mdb_env_set_maxreaders(raw, 1024);
            // MDB_NOTLS ties reader slots to transactions instead of threads, so a worker can be
            // created on one thread and used on another.
            if (rc == 0) rc = mdb_env_open(raw, path.c_str(), MDB_NOSYNC | MDB_NOTLS, 0600);
            MDB_dbi dbi = 0;
            if (rc == 0) {
                MDB_txn* txn = nullptr;
                rc = mdb_txn_begin(raw, nullptr, 0, &txn);
                if (rc == 0) {
                    TxnHandle hold(txn);
                    // The null name selects the environment's main database. The handle can be
                    // used by other transactions only once this one commits; an abort would
                    // discard it.
                    rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
                    if (rc == 0) rc = mdb_txn_commit(hold.release());
                }
            }
            if (rc != 0) throw std::runtime_error("lmdb open " + path + ": " + mdb_strerror(rc));
            m_envs.push_back(std::move(env));
            m_dbis.push_back(dbi);
        }
    }
    std::vector<std::string> m_paths;
};

class LmdbWorker : public Worker {
public:
    explicit LmdbWorker(LmdbStore& store) : m_store(store) {
        for (const EnvHandle& env : store.m_envs) {
            MDB_txn* txn = nullptr;
            if (mdb_txn_begin(env.get(), nullptr, MDB_RDONLY, &txn) != 0)
                throw std::runtime_error("lmdb read transaction");
            // A read transaction is begun just to obtain a handle that can be renewed cheaply. The
            // reset gives up its snapshot at once, since an idle snapshot would keep writers from
            // reusing freed pages.
            mdb_txn_reset(txn);
            m_readers.emplace_back(txn);
        }
    }

    bool create(uint64_t index, const SegmentKind& kind, bool sync) override {
        return write(index, sync, [&](MDB_txn* txn, MDB_dbi dbi, MDB_val* key) {
            MDB_val value{kind.value.size(), nullptr};
            // MDB_RESERVE allocates room for the value and returns its address in value.mv_data,
            // which saves a copy. The space must be filled before the transaction does anything
            // else or commits. A value already stored under the guid is replaced.
            int rc = mdb_put(txn, dbi, key, &value, MDB_RESERVE);
            if (rc == 0) memcpy(value.mv_data, kind.value.data(), kind.value.size());
            return rc;
        });
    }
    bool readWindow(uint64_t index, const SegmentKind& kind, int type, uint64_t off, uint64_t len,
                    unsigned char* buf) override {
        // The pointer leads into the memory map and is valid only while the read transaction is
        // active, so the copy is made inside the callback, before read resets it.
        return read(index, [&](const MDB_val& v) {
            memcpy(buf,
                   static_cast<const unsigned char*>(v.mv_data) + valueOffset(kind, type) + off,
                   len);
        });
    }
    bool readAll(uint64_t index, const SegmentKind&, unsigned char* buf) override {
        return read(index, [&](const MDB_val& v) { memcpy(buf, v.mv_data, v.mv_size); });
    }
    bool readSection(uint64_t index, const SegmentKind& kind, int type,
                     std::vector<unsigned char>& data) override {
        data.resize(kind.sections[type]);
        return read(index, [&](const MDB_val& v) {
            memcpy(data.data(),
                   static_cast<const unsigned char*>(v.mv_data) + valueOffset(kind, type),
                   data.size());
        });
    }
    bool overwrite(uint64_t index, const SegmentKind& kind, int type, uint64_t off,
                   const unsigned char* bytes, uint64_t len, bool sync) override {
        // The get and the put share one write transaction, so no other writer can change the value
        // between them. A missing guid returns its error and the transaction is aborted.
        return write(index, sync, [&](MDB_txn* txn, MDB_dbi dbi, MDB_val* key) {
            MDB_val old;
            int rc = mdb_get(txn, dbi, key, &old);
            if (rc != 0) return rc;
            // The old bytes may move when the value is put again: copy them first.
            m_scratch.assign(static_cast<const unsigned char*>(old.mv_data),
                             static_cast<const unsigned char*>(old.mv_data) + old.mv_size);
            memcpy(&m_scratch[valueOffset(kind, type) + off], bytes, len);
            MDB_val value{m_scratch.size(), m_scratch.data()};
            return mdb_put(txn, dbi, key, &value, 0);
        });
    }
    bool remove(uint64_t index) override {
        return write(index, false, [&](MDB_txn* txn, MDB_dbi dbi, MDB_val* key) {
            // Deleting a guid that is not there returns MDB_NOTFOUND and is reported as a failure,
            // whereas the SQLite and RocksDB workers accept it.
            return mdb_del(txn, dbi, key, nullptr);
        });
    }

private:
    template <typename Step>
    bool write(uint64_t index, bool sync, Step step) {
        const size_t which = index % m_store.m_envs.size();
        MDB_env* env = m_store.m_envs[which].get();
        const std::string& guid = guidAt(index);
        // MDB_val has no const pointer, hence the cast; LMDB does not write through the key.
        MDB_val key{guid.size(), const_cast<char*>(guid.data())};
        MDB_txn* raw = nullptr;
        int rc = mdb_txn_begin(env, nullptr, 0, &raw);
        if (rc == 0) {
            TxnHandle txn(raw);  // aborted on every way out but a commit
            rc = step(raw, m_store.m_dbis[which], &key);
            if (rc == 0) rc = mdb_txn_commit(txn.release());
        }
        // Runs after a successful commit, because MDB_NOSYNC leaves the commit unflushed. The sync
        // covers the whole environment, so it also flushes earlier commits of other workers.
        if (rc == 0 && sync) rc = mdb_env_sync(env, 1);
        return rc == 0 ? true : failed("lmdb", "write", index, mdb_strerror(rc));
    }

    template <typename Use>
    bool read(uint64_t index, Use use) {
        const size_t which = index % m_readers.size();
        MDB_txn* txn = m_readers[which].get();
        const std::string& guid = guidAt(index);
        MDB_val key{guid.size(), const_cast<char*>(guid.data())};
        MDB_val value;
        // Renewing takes a fresh snapshot, so the read sees everything committed before it. The
        // reset below follows a failed lookup too; after a failed renew there is nothing to reset.
        int rc = mdb_txn_renew(txn);
        if (rc == 0) {
            rc = mdb_get(txn, m_store.m_dbis[which], &key, &value);
            if (rc == 0) use(value);
            mdb_txn_reset(txn);
        }
        return rc == 0 ? true : failed("lmdb", "get", index, mdb_strerror(rc));
    }

    LmdbStore& m_store;
    std::vector<TxnHandle> m_readers;  // one per environment, reset between reads
    std::vector<unsigned char> m_scratch;
};

std::unique_ptr<Worker> LmdbStore::worker() { return std::make_unique<LmdbWorker>(*this); }

}  // namespace

// The databases are opened and the schema made before this returns, so a failure to open surfaces
// here as an exception and not at the first operation.
std::unique_ptr<Store> openSqliteStore(const std::vector<std::string>& volumes) {
    return std::make_unique<SqliteStore>(volumes);
}

std::unique_ptr<Store> openRocksDbStore(const std::vector<std::string>& volumes) {
    return std::make_unique<RocksDbStore>(volumes);
}

std::unique_ptr<Store> openLmdbStore(const std::vector<std::string>& volumes) {
    return std::make_unique<LmdbStore>(volumes);
}

}  // namespace bench
