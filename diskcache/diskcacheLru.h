// The bounded index of recently used segments, most recent first, and its
// storage. Thread-safe: m_lruLock serialises every change; getStatus reads
// without it. LruList and LruMap are not thread-safe on their own.
// Internal to the library: not installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "diskcache/diskcacheTypes.h"
#include "platform/kxLock.h"
#include "platform/zoError.h"

namespace ObjectStore {

class DiskCache;

// One entry of the index, as snapshot() and the eviction hand it out.
struct LruInfo {
    // An entry of guid g on volume v in context directory d.
    LruInfo(const guid_t& g, VolIndex v, const std::string& d) : guid(g), volIndex(v), dir(d) {}
    guid_t guid;        // the segment's guid
    VolIndex volIndex;  // the segment's volume when the entry was made
    std::string dir;    // the registered context directory of the segment
};

// The context directories that entries name, each once, so that an entry
// holds a 16-bit index in place of its own copy of the name. A name stays while
// entries use it and after (it is usually used again); its slot is given to
// another name only when all 65,536 are taken. Not thread-safe on its own.
class LruNames {
public:
    // A name's slot.
    typedef uint16_t Index;

    // An empty table that has allocated nothing.
    LruNames() = default;
    LruNames(const LruNames&) = delete;
    LruNames& operator=(const LruNames&) = delete;

    // The slot of name, which gains a user; the name is entered on its first use.
    // Throws std::bad_alloc when memory runs out, or every slot is in use under
    // another name, leaving the table as it was.
    Index acquire(std::string_view name);
    // Drops a user of slot index.
    void release(Index index) { --m_uses[index]; }
    // The name in slot index; valid until the slot is given to another name.
    const std::string& name(Index index) const { return m_names[index]; }
    // Whether an entry uses name, and then its slot in *index.
    bool used(std::string_view name, Index* index) const {
        auto found = m_slots.find(name);
        if (found == m_slots.end() || m_uses[found->second] == 0) return false;
        *index = found->second;
        return true;
    }
    // Forgets every name and frees the table; no slot may be in use.
    void clear();

private:
    static constexpr size_t kSlots = size_t(UINT16_MAX) + 1;
    // A deque, so that a name never moves: m_slots keys are views of them.
    std::deque<std::string> m_names;
    std::vector<uint64_t> m_uses;  // entries naming each slot
    std::unordered_map<std::string_view, Index> m_slots;
    Index m_last = 0;  // the slot acquired last: most insertions name it again
};

// The entries as a doubly linked list, front most recent, threaded through
// 32-bit slot numbers. An entry keeps the fields of its LruInfo in one 64-byte
// node: the context directory as an index into its LruNames, and a guid of up
// to kInlineGuid characters in the node itself, so that a hit reads one cache
// line of the node and no other heap block. Slots live in blocks that are never
// moved or freed while the list holds entries: a position (slot number) stays
// valid until its entry is erased. Erased slots are reused first; clear()
// returns all memory.
class LruList {
public:
    // An entry's slot number, valid until the entry is erased.
    typedef uint32_t Position;
    // No entry: the end of the list, or a failed lookup.
    static constexpr Position kNone = UINT32_MAX;
    // The longest guid a node holds without a heap block of its own.
    static constexpr size_t kInlineGuid = 51;

    // An empty list that has allocated nothing.
    LruList() = default;
    LruList(const LruList&) = delete;
    LruList& operator=(const LruList&) = delete;

    // Sizes the blocks allocated from now on for an index of at most maxEntries.
    void setExpectedEntries(uint64_t maxEntries);
    // Inserts a new entry at the front. A guid longer than kInlineGuid comes as
    // longGuid, a copy made by the caller (before any lock), which the entry
    // then owns. Throws std::bad_alloc when memory or slot numbers run out,
    // leaving the list (and longGuid) as it was.
    Position pushFront(std::string_view guid, VolIndex volIndex, std::string_view dir,
                       std::unique_ptr<guid_t>& longGuid);
    // Unlinks the entry at position and keeps its slot for reuse; other positions stay valid.
    void erase(Position position);
    // Drops every entry and frees all blocks.
    void clear();

    // Relinks the entry at the front; no entry is copied.
    void moveToFront(Position position) {
        if (position == m_head) return;
        Node& n = node(position);
        unlink(n);
        linkFront(position, n);
    }
    // Valid until the entry is erased.
    std::string_view guid(Position position) const {
        const Node& n = node(position);
        if (n.guidSize == kLongGuid) return *longGuidOf(n);
        return std::string_view(n.guid, n.guidSize);
    }
    // A copy of the entry at position.
    LruInfo info(Position position) const;
    // Whether some entry names the context directory dir, and then its slot
    // in *index.
    bool usesDir(std::string_view dir, LruNames::Index* index) const {
        return m_names.used(dir, index);
    }
    // The slot of the directory the entry at position names.
    LruNames::Index dirOf(Position position) const { return node(position).dir; }
    // The most recently used entry; kNone when the list is empty.
    Position front() const { return m_head; }
    // The least recently used entry; kNone when the list is empty.
    Position back() const { return m_tail; }
    // The entry after position, towards the back; kNone after the last.
    Position next(Position position) const { return node(position).next; }
    // The number of entries.
    uint64_t size() const { return m_size; }
    // A hint that position is about to be relinked: starts loading its neighbours.
    void prefetchNeighbours(Position position) const {
        const Node& n = node(position);
        if (n.prev != kNone) __builtin_prefetch(&node(n.prev), 1);
        if (n.next != kNone) __builtin_prefetch(&node(n.next), 1);
    }

private:
    static constexpr uint8_t kLongGuid = 0xff;
    // One cache line: all that a hit reads, and all that an entry holds but
    // for a long guid.
    struct alignas(64) Node {
        Position prev = kNone;  // towards the front
        Position next = kNone;  // towards the back; on the free list, the next free slot
        VolIndex volIndex = 0;
        LruNames::Index dir = 0;  // the context directory, in m_names
        uint8_t guidSize = 0;     // the length of guid, or kLongGuid
        // The guid; for kLongGuid, the address of its guid_t (owned) in the first bytes.
        char guid[kInlineGuid];
    };
    static_assert(sizeof(Node) == 64, "a node is one cache line");

    static const guid_t* longGuidOf(const Node& n) {
        const guid_t* p;
        std::memcpy(&p, n.guid, sizeof p);
        return p;
    }
    Node& node(Position p) { return m_blocks[p >> m_blockShift][p & m_blockMask]; }
    const Node& node(Position p) const { return m_blocks[p >> m_blockShift][p & m_blockMask]; }
    Position takeSlot();
    void unlink(Node& n) {
        if (n.prev != kNone) {
            node(n.prev).next = n.next;
        } else {
            m_head = n.next;
        }
        if (n.next != kNone) {
            node(n.next).prev = n.prev;
        } else {
            m_tail = n.prev;
        }
    }
    void linkFront(Position p, Node& n) {
        n.prev = kNone;
        n.next = m_head;
        if (m_head != kNone) {
            node(m_head).prev = p;
        } else {
            m_tail = p;
        }
        m_head = p;
    }

    std::vector<std::unique_ptr<Node[]>> m_blocks;
    uint32_t m_blockShift = 3;  // slots per block as a power of two; fixed while blocks exist
    uint32_t m_blockMask = 7;
    uint32_t m_wantedShift = 3;   // for the first block after the list was emptied
    uint64_t m_slotsUsed = 0;     // slots ever handed out from m_blocks
    Position m_freeHead = kNone;  // erased slots, most recently erased first
    Position m_head = kNone;      // most recently used
    Position m_tail = kNone;      // least recently used
    uint64_t m_size = 0;
    LruNames m_names;  // the directories the entries name
};

// Open-addressing hash table from guid to list position with linear probing and
// backward-shift deletion (no tombstones). A slot keeps the guid's 32-bit hash,
// so a probe compares it before touching a node, and growing rehashes without
// reading any guid. The table grows lazily, by doubling, up to the size that
// the expected maximum needs at a load of at most 0.7.
class LruMap {
public:
    // A position in the LruList the map indexes.
    typedef LruList::Position Position;

    // An empty table that has allocated nothing.
    LruMap() = default;
    LruMap(const LruMap&) = delete;
    LruMap& operator=(const LruMap&) = delete;

    // The hash the table files guid under: 16 bytes per multiplication, so a
    // 44-character guid costs three.
    static uint32_t hashOf(std::string_view guid) {
        const char* p = guid.data();
        const size_t n = guid.size();
        uint64_t h = 0x243f6a8885a308d3ULL ^ n;
        uint64_t a = 0, b = 0;
        if (n > 16) {
            const char* end = p + n;
            for (; end - p > 16; p += 16) h = mix(load(p) ^ 0xa0761d6478bd642fULL, load(p + 8) ^ h);
            a = load(end - 16);  // the last 16, some already mixed in unless 16 divides n
            b = load(end - 8);
        } else if (n >= 8) {
            a = load(p);
            b = load(p + n - 8);
        } else if (n > 0) {
            std::memcpy(&a, p, n);
        }
        h = mix(a ^ 0xe7037ed1a0b428dbULL, b ^ h);
        h = mix(h ^ 0x8ebc6af09c88c6e3ULL, n ^ 0x589965cc75374cc3ULL);
        return static_cast<uint32_t>(h ^ (h >> 32));
    }

    // Sizes the table's growth for an index of at most maxEntries.
    void setExpectedEntries(uint64_t maxEntries) { m_expected = maxEntries; }
    // The position of guid, or LruList::kNone.
    Position find(std::string_view guid, uint32_t hash, const LruList& list) const {
        if (m_capacity == 0) return LruList::kNone;
        // The load stays below 1, so every probe meets an empty slot.
        for (uint64_t i = home(hash);; i = after(i)) {
            const Slot& s = m_slots[i];
            if (s.index == LruList::kNone) return LruList::kNone;
            if (s.hash != hash) continue;
            // A hit is mostly followed by a relink: the neighbours load while the
            // guid is compared.
            list.prefetchNeighbours(s.index);
            if (list.guid(s.index) == guid) return s.index;
        }
    }
    // Files position under hash; the guid must be absent. Throws std::bad_alloc
    // when the table cannot grow, leaving it as it was.
    void insert(uint32_t hash, Position position);
    // Forgets position, filed under hash; nothing happens if it is not there.
    void erase(uint32_t hash, Position position);
    // Forgets every position and frees the table.
    void clear();
    // The number of positions filed.
    uint64_t size() const { return m_size; }

private:
    struct Slot {
        Position index;  // LruList::kNone when empty
        uint32_t hash;
    };
    static uint64_t load(const char* p) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }
    static uint64_t mix(uint64_t a, uint64_t b) {
        // A GNU type, marked so that a host building with -Wpedantic is not warned about it.
        __extension__ typedef unsigned __int128 Product;
        const Product product = static_cast<Product>(a) * b;
        return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
    }
    // Maps the hash onto [0, m_capacity) without a division.
    uint64_t home(uint32_t hash) const { return (uint64_t(hash) * m_capacity) >> 32; }
    uint64_t after(uint64_t i) const { return i + 1 == m_capacity ? 0 : i + 1; }
    void place(Slot slot);
    void growFor(uint64_t entries);

    std::unique_ptr<Slot[]> m_slots;
    uint64_t m_capacity = 0;  // below 2^32, for home()
    uint64_t m_size = 0;
    uint64_t m_expected = 0;  // the entries the last growth step is sized for
};

// The LRU index of one cache (DiskCache::m_lru). Thread-safe: m_lruLock serialises every
// change; the host's pruner callback runs under it during an eviction.
class DiskcacheLRU {
public:
    // An empty index of cache, which must outlive it; init sets its maximum.
    explicit DiskcacheLRU(DiskCache& cache);
    // Writes "hash size=<entries>" to standard output.
    ~DiskcacheLRU();
    DiskcacheLRU(const DiskcacheLRU&) = delete;
    DiskcacheLRU& operator=(const DiskcacheLRU&) = delete;

    // Sets the maximum number of entries (DiskCache::init passes at least 5). Always 0.
    // Called before any other thread can use the index, hence without the lock (and
    // left out of the analysis).
    int init(uint64_t maxEntries) DC_NO_THREAD_SAFETY_ANALYSIS;

    // Records a use of guid: moves a present entry to the front, or inserts a new
    // one there. A full index first drops its oldest entry (pruning mode random)
    // or offers it to its context's pruner callback (mode lru); a refusal fails
    // the insertion with ENOSPC and leaves the index as it was but for the
    // refused entry, now at the front.
    CZoError addToLru(const guid_t& guid, VolIndex volIndex, const std::string& dir);
    // Offers the oldest entry to its context's pruner callback and removes it once its file
    // is pruned; m_lruLock must be held. A refusal (or a context without a callback) moves the
    // entry to the front and fails with ENOSPC while the index is still full; when the
    // callback made room meanwhile, the next oldest is offered, and at most every entry once.
    CZoError pruneFromBack() DC_REQUIRES(m_lruLock);
    // Whether guid is in the index; promote moves it to the front. Counts a hit
    // or a miss in the cache's statistics.
    bool isInLru(const guid_t& guid, bool promote);
    // Removes guid's entry; nothing happens when it has none. The segment's files stay.
    void removeFromLru(const guid_t& guid);
    // Removes every entry whose context directory is dir; no file is touched.
    // Returns how many went.
    uint64_t removeDir(const std::string& dir);
    // Removes every entry; no file is touched.
    void clearLru();
    // Writes the entry counts and every guid, front first, to standard output, under the lock.
    void dumpLru();
    // A self-check of the index that adds the guids "one" to "seven" (volume 1, directory
    // "1") and writes what it sees to standard output; for diagnostics, not a live cache.
    void testLru();
    // Sets "DC.LRUEntriesMax", "DC.LRUEntriesCur" and "DC.LRUPtr" in status, without the lock.
    void getStatus(std::map<std::string, std::string>& status);
    // Uses recorded by addToLru since construction that found their guid in the
    // index. Read without the lock.
    uint64_t hits() const { return m_hits.load(std::memory_order_relaxed); }
    // Uses recorded by addToLru since construction that inserted their guid.
    uint64_t misses() const { return m_misses.load(std::memory_order_relaxed); }
    // A copy of the entries, front (most recent) first, taken under the lock.
    std::vector<LruInfo> snapshot();

    // A position in the index's list.
    typedef LruList::Position Position;
    // Relinks the entry at the front; m_lruLock must be held.
    void moveToFront(Position position) DC_REQUIRES(m_lruLock) { m_lruList.moveToFront(position); }

private:
    Position find(std::string_view guid) const DC_REQUIRES(m_lruLock) {
        return m_lruMap.find(guid, LruMap::hashOf(guid), m_lruList);
    }
    void removeAt(Position position) DC_REQUIRES(m_lruLock);

    DiskCache& m_diskCache;
    uint64_t m_maxEntries;  // set by init before use
    // Read without the lock by the log line and getStatus; written under it.
    std::atomic<uint64_t> m_numEntries;
    KxCriticalSection m_lruLock;  // guards m_lruMap, m_lruList and changes of m_numEntries
    LruMap m_lruMap DC_GUARDED_BY(m_lruLock);
    LruList m_lruList DC_GUARDED_BY(m_lruLock);  // front: most recently used
    // Counted under m_lruLock, which every use takes anyway: one writer at a
    // time, so a plain load and store (no locked instruction on the hot path);
    // read without it.
    std::atomic<uint64_t> m_hits{0};
    std::atomic<uint64_t> m_misses{0};
};

}  // namespace ObjectStore
