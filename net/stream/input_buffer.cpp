/*
 * Moves unconsumed bytes from a borrowed shared buffer into storage of its own, allocated only
 * when a pass leaves some.
 */
#include "net/stream/input_buffer.h"

#include <cstring>

namespace net {

void InputBuffer::beginPass(char* shared) {
    mShared = shared;
    mData = mOwn ? mOwn.get() : shared;
}

void InputBuffer::endPass() {
    if (mSize == 0) {
        mOwn.reset();
    } else if (mData != mOwn.get()) {
        // Full capacity, not mSize: the next pass appends here.
        mOwn.reset(new char[mCapacity]);
        std::memcpy(mOwn.get(), mData, mSize);
    }
    mShared = nullptr;
    mData = mOwn.get();
}

void InputBuffer::consume(size_t count) {
    std::memmove(mData, mData + count, mSize - count);
    mSize -= count;
}

void InputBuffer::clear() {
    mOwn.reset();
    mData = mShared;
    mSize = 0;
}

} // namespace net
