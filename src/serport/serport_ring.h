// The byte ring behind each of the port's two queues, shared by the platform files.
#ifndef ZENTRAVA_SERPORT_RING_H
#define ZENTRAVA_SERPORT_RING_H

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "serport.h"

/// 4096 bytes in at the head, out at the tail. The caller guards every call but
/// count() with its own lock; count() may be read without it.
///
/// A device write may take longer than a copy, so the I/O threads write without the
/// transmit lock, between two locked steps: a peek, then a drop of what the device took.
/// A purge between the two must win: the thread notes generation() in the first step
/// and drops only if it is unchanged, since clear() moves it on.
class ByteRing {
  public:
    unsigned count() const { return count_.load(); }
    unsigned generation() const { return generation_; }

    /// Stores what fits; returns how much that was.
    unsigned push(const std::uint8_t* data, unsigned len) {
        const unsigned n = std::min(len, SERPORT_QUEUE_SIZE - count_.load());
        for (unsigned i = 0; i < n; ++i) {
            buf_[head_] = data[i];
            head_ = (head_ + 1) % SERPORT_QUEUE_SIZE;
        }
        count_ += n;
        return n;
    }
    /// Copies up to `len` bytes from the tail without taking them.
    unsigned peek(std::uint8_t* out, unsigned len) const {
        const unsigned n = std::min(len, count_.load());
        for (unsigned i = 0; i < n; ++i) out[i] = buf_[(tail_ + i) % SERPORT_QUEUE_SIZE];
        return n;
    }
    void drop(unsigned n) {
        tail_ = (tail_ + n) % SERPORT_QUEUE_SIZE;
        count_ -= n;
    }
    unsigned pop(std::uint8_t* out, unsigned len) {
        const unsigned n = peek(out, len);
        drop(n);
        return n;
    }
    void clear() {
        head_ = tail_ = 0;
        count_ = 0;
        ++generation_;
    }

  private:
    std::uint8_t buf_[SERPORT_QUEUE_SIZE];
    unsigned head_ = 0;
    unsigned tail_ = 0;
    std::atomic<unsigned> count_{0};
    unsigned generation_ = 0;
};

#endif
