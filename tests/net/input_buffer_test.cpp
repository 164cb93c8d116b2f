#include "net/stream/input_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

void receive(net::InputBuffer& input, const std::string& bytes) {
    ASSERT_LE(bytes.size(), input.room());
    std::memcpy(input.end(), bytes.data(), bytes.size());
    input.added(bytes.size());
}

std::string held(const net::InputBuffer& input) { return {input.data(), input.size()}; }

// The shared buffer belongs to every connection of a loop: what one leaves must not live there.
TEST(InputBufferTest, WhatAPassLeavesOutlivesTheSharedBuffer) {
    char shared[16] = {};
    net::InputBuffer input(sizeof shared);
    input.beginPass(shared);
    receive(input, "GET / HT");
    input.consume(4);
    input.endPass();
    std::memset(shared, 'x', sizeof shared); // another connection's pass

    input.beginPass(shared);
    EXPECT_EQ(held(input), "/ HT");
    receive(input, "TP/1.1");
    EXPECT_EQ(held(input), "/ HTTP/1.1");
    EXPECT_EQ(input.room(), sizeof shared - input.size());
    input.consume(input.size());
    input.endPass();

    // Nothing left: the next pass lands in the shared buffer again.
    input.beginPass(shared);
    EXPECT_EQ(input.end(), shared);
    input.endPass();
}

TEST(InputBufferTest, DroppedInputGoesOnLandingInTheSharedBuffer) {
    char shared[8] = {};
    net::InputBuffer input(sizeof shared);
    input.beginPass(shared);
    receive(input, "abc");
    input.endPass();

    input.beginPass(shared);
    receive(input, "defgh");
    EXPECT_TRUE(input.full());
    input.clear();
    // Still read, to see the peer's end: into storage that is still there.
    EXPECT_EQ(input.end(), shared);
    EXPECT_EQ(input.room(), sizeof shared);
    receive(input, "ij");
    input.consume(2);
    input.endPass();
    EXPECT_TRUE(input.empty());
}

} // namespace
