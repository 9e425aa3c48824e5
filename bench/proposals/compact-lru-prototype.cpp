// Prototype of a compact LRU index: entries in one slab with inline guids and
// 32-bit links, an open-addressing table of slab indexes. Measures heap bytes
// per entry and addToLru-hit cost like the suite does.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// The links are indexes into CompactLru::m_nodes, so each takes 4 bytes where a 64-bit pointer
// takes 8. The fields add up without padding: 4 + 4 + 2 + 2 + 1 + 51 = 64. A guid has no
// terminator; len says how many of its bytes count.
struct Node {
    uint32_t prev, next;
    uint16_t vol, dir;
    uint8_t len;
    char guid[51];  // inline: 44-character guids and up to 50 (longer ones would use a side table)
};
static_assert(sizeof(Node) == 64, "one cache line");

class CompactLru {
public:
    explicit CompactLru(uint32_t max) {
        m_nodes.reserve(max);
        // A power of two lets add wrap a probe with & m_mask. For max = 1000000 the bound is
        // 1428571, so slots becomes 2097152 and at least three slots in ten stay free. The ull
        // keeps the product from overflowing 32 bits.
        size_t slots = 1;
        while (slots < max * 10ull / 7) slots <<= 1;
        m_table.assign(slots, kEmpty);
        m_mask = slots - 1;
    }
    void add(const std::string& g, uint16_t vol, uint16_t dir) {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        const uint64_t h = std::hash<std::string_view>()(g);
        // Linear probing: the walk ends at the matching guid or at the first empty slot, so the
        // table must keep an empty slot. Entries are never taken out, hence an empty slot proves
        // that the guid is absent.
        for (size_t i = h & m_mask;; i = (i + 1) & m_mask) {
            const uint32_t n = m_table[i];
            if (n == kEmpty) {
                m_table[i] = insert(g, vol, dir);
                return;
            }
            const Node& node = m_nodes[n];
            if (node.len == g.size() && memcmp(node.guid, g.data(), g.size()) == 0) {
                // A hit changes only the order; the vol and dir stored by the first add stay.
                toFront(n);
                return;
            }
        }
    }

private:
    static constexpr uint32_t kEmpty = 0xffffffff;
    uint32_t insert(const std::string& g, uint16_t vol, uint16_t dir) {
        const uint32_t n = static_cast<uint32_t>(m_nodes.size());
        m_nodes.emplace_back();
        Node& node = m_nodes.back();
        node.vol = vol;
        node.dir = dir;
        node.len = static_cast<uint8_t>(g.size());
        memcpy(node.guid, g.data(), g.size());
        node.prev = kEmpty;
        node.next = m_head;
        if (m_head != kEmpty) m_nodes[m_head].prev = n;
        m_head = n;
        if (m_tail == kEmpty) m_tail = n;
        return n;
    }
    void toFront(uint32_t n) {
        // The head has no predecessor, so the unlinking below relies on this return: past it,
        // node.prev is a real index and m_head is another node.
        if (n == m_head) return;
        Node& node = m_nodes[n];
        m_nodes[node.prev].next = node.next;
        if (node.next != kEmpty)
            m_nodes[node.next].prev = node.prev;
        else
            m_tail = node.prev;
        node.prev = kEmpty;
        node.next = m_head;
        m_nodes[m_head].prev = n;
        m_head = n;
    }
    std::recursive_mutex m_lock;
    std::vector<Node> m_nodes;
    std::vector<uint32_t> m_table;
    size_t m_mask;
    uint32_t m_head = kEmpty, m_tail = kEmpty;
};

int main() {
    const uint32_t n = 1000000;
    std::vector<std::string> g;
    for (uint32_t i = 0; i < n; ++i) {
        char b[64];
        snprintf(b, 64, "%016llx%016llxabcdefabcdef",
                 (unsigned long long)(i * 0x9e3779b97f4a7c15ULL), (unsigned long long)i);
        g.push_back(b);
    }
    malloc_trim(0);
    struct mallinfo2 a = mallinfo2();
    CompactLru lru(n);
    for (auto& s : g) lru.add(s, 1, 0);
    struct mallinfo2 b = mallinfo2();
    // Large blocks may be mapped separately and are then counted in hblkhd, not uordblks, so both
    // are summed.
    printf("bytes per entry: %.1f\n",
           double((b.uordblks + b.hblkhd) - (a.uordblks + a.hblkhd)) / n);
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(1));
    for (int mode = 0; mode < 2; ++mode) {
        const uint64_t iters = 20000000;
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> hot;
        for (int i = 0; i < 1024; ++i) hot.push_back(g[order[i]]);
        // Both arms are lvalues of the same type, so add gets a reference and no string is copied
        // per call.
        for (uint64_t k = 0; k < iters; ++k) lru.add(mode ? g[order[k % n]] : hot[k & 1023], 1, 0);
        auto t1 = std::chrono::steady_clock::now();
        printf("%s hit: %.1f ns\n", mode ? "random" : "hot 1024",
               std::chrono::duration<double, std::nano>(t1 - t0).count() / iters);
    }
}
