#pragma once

#include <cstddef>
#include <memory>

namespace net {

/// The bytes a connection has read that its protocol has not taken yet. A read pass lands in the
/// loop's shared receive buffer; only what is left when the pass ends moves into storage of the
/// connection's own, so a connection between requests holds no buffer.
class InputBuffer {
public:
    explicit InputBuffer(size_t capacity) : mCapacity(capacity) {}
    InputBuffer(const InputBuffer&) = delete;
    InputBuffer& operator=(const InputBuffer&) = delete;

    /// A pass begins: it reads after the bytes kept from the last one, or into `shared`.
    void beginPass(char* shared);
    /// The pass ends: what is left moves out of the shared buffer, which the next connection's
    /// pass takes over.
    void endPass();

    const char* data() const { return mData; }
    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    bool full() const { return mSize == mCapacity; }
    /// Where the next read lands, and how much it may take.
    char* end() { return mData + mSize; }
    size_t room() const { return mCapacity - mSize; }
    void added(size_t count) { mSize += count; }
    /// The protocol took the first `count` bytes; the rest moves to the front.
    void consume(size_t count);
    /// Drops every byte. Reads of this pass go on into the shared buffer.
    void clear();

private:
    size_t mCapacity;
    std::unique_ptr<char[]> mOwn; ///< only while it holds bytes between passes
    char* mShared = nullptr;
    char* mData = nullptr;
    size_t mSize = 0;
};

} // namespace net
