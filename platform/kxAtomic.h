// A 64-bit unsigned counter whose every operation is atomic. Copying reads the
// source once; arithmetic wraps modulo 2^64.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/export.h"

DISKCACHE_EXPORT_BEGIN

// A 64-bit unsigned counter; any thread may use it at any time.
class KxAtomicU64_t {
public:
    // 0.
    KxAtomicU64_t() : m_value(0) {}
    // v; converts implicitly, so a counter can be set from a number.
    KxAtomicU64_t(uint64_t v) : m_value(v) {}  // NOLINT: converting on purpose
    // o's value, read once.
    KxAtomicU64_t(const KxAtomicU64_t& o) : m_value(o.value()) {}
    // Stores o's value, read once; the two counters are not changed together.
    KxAtomicU64_t& operator=(const KxAtomicU64_t& o) {
        m_value.store(o.value());
        return *this;
    }
    // Stores v.
    KxAtomicU64_t& operator=(uint64_t v) {
        m_value.store(v);
        return *this;
    }
    // Adds v, wrapping modulo 2^64.
    KxAtomicU64_t& operator+=(uint64_t v) {
        m_value.fetch_add(v);
        return *this;
    }
    // Subtracts v, wrapping modulo 2^64 (see subAndFetchFloor for a floor at 0).
    KxAtomicU64_t& operator-=(uint64_t v) {
        m_value.fetch_sub(v);
        return *this;
    }
    // Adds o's value, read once.
    KxAtomicU64_t& operator+=(const KxAtomicU64_t& o) { return *this += o.value(); }
    // Subtracts o's value, read once, wrapping.
    KxAtomicU64_t& operator-=(const KxAtomicU64_t& o) { return *this -= o.value(); }
    // Adds 1; the value before the change.
    uint64_t operator++(int) { return m_value.fetch_add(1); }
    // Subtracts 1, wrapping; the value before the change.
    uint64_t operator--(int) { return m_value.fetch_sub(1); }
    // Adds v; the new value.
    uint64_t addAndFetch(uint64_t v) { return m_value.fetch_add(v) + v; }
    // Subtracts v, wrapping; the new value.
    uint64_t subAndFetch(uint64_t v) { return m_value.fetch_sub(v) - v; }
    // Subtracts v, stopping at 0 rather than wrapping; the new value.
    uint64_t subAndFetchFloor(uint64_t v) {
        uint64_t old = m_value.load();
        uint64_t next;
        do {
            next = old > v ? old - v : 0;
        } while (!m_value.compare_exchange_weak(old, next));
        return next;
    }
    // The current value.
    uint64_t value() const { return m_value.load(); }

private:
    std::atomic<uint64_t> m_value;
};
DISKCACHE_EXPORT_END
