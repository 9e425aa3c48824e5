// A 64-bit unsigned counter whose every operation is atomic. Copying reads the
// source once; arithmetic wraps modulo 2^64.
#pragma once

#include <atomic>
#include <cstdint>

class KxAtomicU64_t {
public:
    KxAtomicU64_t() : m_value(0) {}
    KxAtomicU64_t(uint64_t v) : m_value(v) {}  // NOLINT: converting on purpose
    KxAtomicU64_t(const KxAtomicU64_t& o) : m_value(o.value()) {}
    KxAtomicU64_t& operator=(const KxAtomicU64_t& o) {
        m_value.store(o.value());
        return *this;
    }
    KxAtomicU64_t& operator=(uint64_t v) {
        m_value.store(v);
        return *this;
    }
    KxAtomicU64_t& operator+=(uint64_t v) {
        m_value.fetch_add(v);
        return *this;
    }
    KxAtomicU64_t& operator-=(uint64_t v) {
        m_value.fetch_sub(v);
        return *this;
    }
    KxAtomicU64_t& operator+=(const KxAtomicU64_t& o) { return *this += o.value(); }
    KxAtomicU64_t& operator-=(const KxAtomicU64_t& o) { return *this -= o.value(); }
    // Postfix forms return the value before the change.
    uint64_t operator++(int) { return m_value.fetch_add(1); }
    uint64_t operator--(int) { return m_value.fetch_sub(1); }
    // The new value after the change.
    uint64_t addAndFetch(uint64_t v) { return m_value.fetch_add(v) + v; }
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
    uint64_t value() const { return m_value.load(); }

private:
    std::atomic<uint64_t> m_value;
};
