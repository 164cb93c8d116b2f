#pragma once

// Every fixed value of the network layer, with what it bounds and why it has its size.

#include <chrono>
#include <cstddef>

namespace net {

/// Pending connections the kernel queues for the listener before refusing new ones.
inline constexpr int kListenBacklog = 512;

/// How long a listener rests after a failed accept (usually: out of descriptors) before it
/// tries again. Short enough to recover at once, long enough to cost nothing while saturated.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

/// When an accept finds no descriptor free, a worker closes an eighth of its idle kept
/// connections, one at least and this many at most, as nginx drains its reusable ones; then it
/// accepts again at once.
inline constexpr size_t kIdleClosedPerShortage = 32;

/// Received bytes a connection buffers: one read takes at most this much. A request or a
/// WebSocket frame larger than this is taken over several reads.
inline constexpr size_t kRecvBufferSize = 1024;

/// A request's headers must arrive within this time of its first byte; a client that trickles
/// them is closed.
inline constexpr std::chrono::seconds kHeaderTimeout{60};

/// A keep-alive connection with no request in progress is closed after this long, as is one that
/// never sends a byte, or one that upgraded without a handshake and sends nothing. Also bounds
/// the pause between two reads of a request body.
inline constexpr std::chrono::seconds kIdleTimeout{60};

/// After the server shut its sending side, the client has this long to close its own; what it
/// sends meanwhile is read and dropped.
inline constexpr std::chrono::seconds kLingerTimeout{10};

/// Unsent output above this stops taking requests until the queue drains, so a client that never
/// reads cannot make the server hold more than this plus one response. Counted as what a queued
/// piece costs: its bytes, or the rest of a file, plus kChunkCost.
inline constexpr size_t kWriteHighWater = 1024 * 1024;

/// What one queued piece costs beyond its bytes: its record in the queue, with the queue's room to
/// grow, and a small shared buffer's allocation. An empty echo is not free.
inline constexpr size_t kChunkCost = 256;

/// The most payload a client may send in one WebSocket message: one frame, or fragments joined. A
/// frame whose header declares more, or a fragment that would take its message past this, is
/// refused at once with close status 1009. Bounds what one client can make the server hold.
inline constexpr size_t kMaxWebSocketMessage = 16 * 1024 * 1024;

/// What the process holds for its clients beyond their floors, all connections together:
/// unfinished heads, gathered frames and joined messages, queued output that is not the file
/// cache's. Past it, a head that would take its connection above the floor ends it, a message
/// gets close status 1009 (or waits, from a connection that holds nothing else above its floor),
/// and a connection whose output passes its floor reads nothing until that output has left. The
/// floors, what a parser keeps anyway and the connections' own records come on top of it.
inline constexpr size_t kMemoryBudget = 160 * 1024 * 1024;

/// What every connection may hold whatever the others hold: one ordinary request's head and its
/// answer (a copied body is at most kCopiedBodyLimit), or a small message and its echo. A client
/// that holds no more is never refused or paused because others hold memory.
inline constexpr size_t kMemoryFloor = 8 * 1024;

/// Credit an account takes from the budget at a time, and keeps spare while above its floor: a
/// holder that grows and shrinks within a block touches no shared counter.
inline constexpr size_t kMemoryCreditBlock = 16 * 1024;

/// While room is short (a take was refused, or a budget has less than kMemoryHeadroom free), a
/// connection above its floor that moved no byte for this long is ended: a client that sends or
/// reads at any normal pace moves bytes far more often, and a well-behaved client waits for room
/// no longer than this.
inline constexpr std::chrono::milliseconds kHolderGrace{300};
/// The same for a connection that waits for room itself, and so moves nothing through no fault of
/// its own: ended, one at a time, only when no stalled holder frees room for this long.
inline constexpr std::chrono::milliseconds kWaitingHolderGrace{4 * kHolderGrace};
/// The same for a connection whose memory is mostly output, judged by what its client's kernel
/// acknowledged: a client that reads what arrives keeps its window open and acknowledges all the
/// time, while one whose receive buffer stays full for this long takes nothing.
inline constexpr std::chrono::milliseconds kUnreadHolderGrace{2 * kHolderGrace};
/// A loop looks for stalled holders at most this often, however often room is wanted, and ends
/// at most this many in one look: each look walks every holder of the loop.
inline constexpr std::chrono::milliseconds kHolderLookInterval{50};
inline constexpr size_t kHoldersEndedPerLook = 64;

/// What a budget keeps free for clients that come: taking past it makes room wanted, so stalled
/// holders are ended before a fresh head or message is refused. Room for a few large messages.
inline constexpr size_t kMemoryHeadroom = 24 * 1024 * 1024;

/// A joined message's or frame's storage is kept up to this capacity for the next message, and
/// given back when larger: within the floor, so a client between two large messages holds none.
inline constexpr size_t kRetainedMessageBytes = 4 * 1024;

/// The most bytes a message's head may take: its start line and header fields, and again its
/// trailer fields after a chunked body. A longer head is rejected, so what a parser stores of one
/// message is bounded; 80 KiB, as http-parser's own limit, holds any head a browser sends.
inline constexpr size_t kMaxHeadBytes = 80 * 1024;

/// Room kept inside each HTTPParser for the C parser's state, so that the parser's header needs
/// no C header; the parser's source checks that the state fits.
inline constexpr size_t kParserStateBytes = 96;

/// A parser keeps up to this much of a message's storage for the next one; a larger head's memory
/// is given back once it has been answered, so an idle connection holds little.
inline constexpr size_t kRetainedParserBytes = 4096;

/// Allocations from this size on are mapped from the system and unmapped whole when freed
/// (MemoryReleaser::fixMappingThreshold). Storage that grows past what is retained
/// goes straight to it, so a burst of large heads is not carved from the workers' heaps, which
/// would keep it after the clients are gone.
inline constexpr size_t kMappedAllocation = 128 * 1024;

/// How often the thread that gives memory back looks at the allocator's heaps, and how much must
/// have been freed since its last trim for a burst to be over: freed pieces below the mapping
/// threshold stay in the workers' heaps otherwise, for good, after a burst of clients has gone.
inline constexpr std::chrono::milliseconds kTrimCheckInterval{250};
inline constexpr size_t kTrimAbove = 8 * 1024 * 1024;

/// Parsers' mapped buffers unmapped per millisecond at most, on a thread apart from the workers:
/// each unmapping slows every running worker, yet thousands are gone within a second.
inline constexpr size_t kUnmappedPerMillisecond = 8;

/// Reads a connection may take in one turn of its loop before it waits for the next: batches
/// pipelined requests into one write, and bounds how long one busy client holds its worker
/// (32 KiB of input a turn).
inline constexpr size_t kMaxReadsPerTurn = 32;

/// How long one turn of a loop goes on reading beyond the first read of each connection that had
/// an event; those cut short read first in the next one. Time, not bytes, because a byte of
/// pipelined small requests (each answered) costs far more than a byte of a WebSocket frame's
/// payload: a turn stays within a few milliseconds, so accepts and fresh requests are served
/// every turn beside pipelining clients, while echoes still leave many to a write.
inline constexpr std::chrono::microseconds kReadTimePerTurn{1000};

/// The most one read takes straight into a large WebSocket frame's storage, past the receive
/// buffer: a 64 KiB message costs one read, not 64, and a turn's 32 reads still bound what one
/// client is read (2 MiB, as what it is written).
inline constexpr size_t kMaxDirectRead = 64 * 1024;

/// Bytes a connection may write in one turn before it waits for the next, as nginx's
/// sendfile_max_chunk: a client that reads as fast as loopback allows shares its worker.
inline constexpr size_t kMaxWritePerTurn = 2 * 1024 * 1024;

/// Unsent output the kernel keeps for one connection (TCP_NOTSENT_LOWAT, which the accepted
/// sockets inherit from their listener): a client that does not drain its socket holds this and
/// what its window took, not a send buffer the kernel grows to 4 MiB. The kernel's TCP memory is
/// the machine's (tcp_mem), and past its middle every socket of the machine drops segments. A
/// reader keeps its speed: what its window takes leaves at once, and the socket wakes the writer
/// once less than half of this is unsent.
inline constexpr int kUnsentLowWater = 16 * 1024;

/// How long one turn of a loop goes on writing beyond one send for each connection with output;
/// those cut short write first in the next one. Bounds a turn's sends as kReadTimePerTurn bounds
/// its reads: thousands of fast readers cannot hold their worker for their whole bytes per turn.
inline constexpr std::chrono::microseconds kWriteTimePerTurn{1000};

/// Events taken from the kernel in one wait.
inline constexpr int kEventsPerWait = 256;

/// Events, or reads cut short, a loop handles between two calls of its priority watchers (the
/// listener among them): a long turn still takes new connections every millisecond or two,
/// so clients that keep every worker busy cannot overflow the listen queue.
inline constexpr int kEventsBetweenPriorityCalls = 32;

/// Buffers gathered into one write system call.
inline constexpr size_t kMaxGatheredBuffers = 64;

/// Bodies up to this size are copied behind their head into one buffer; larger ones are queued
/// as they are, so a large body is never copied once more to be sent.
inline constexpr size_t kCopiedBodyLimit = 8 * 1024;

/// Written chunks up to this size give their storage to the next copied send, and pipelined
/// responses are gathered into one chunk up to this size.
inline constexpr size_t kSpareCapacity = 64 * 1024;

/// One sendfile call moves at most this much, so one large download cannot hold its worker.
inline constexpr size_t kSendfileChunk = 1024 * 1024;

/// Slots an idle connection's output queue keeps; the queue of a burst beyond that is given back.
inline constexpr size_t kRetainedQueueSlots = 4;

/// The close frame sent for a frame or message too large to take: status 1009, "message too big".
inline constexpr char kCloseTooBig[] = "\x88\x02\x03\xF1";

/// The io_uring back end's provided receive buffers, each kRecvBufferSize, per loop: what one
/// wait's receives of all its connections can hold. A receive that finds none left is armed again
/// once the wait has taken what came (each buffer is copied out and given back at once).
inline constexpr unsigned kUringReceiveBuffers = 1024;
/// Buffers kept free for the connections that read: once connections that read nothing hold all
/// but these, a connection's receive becomes a poll for input, and it reads the socket itself.
inline constexpr unsigned kUringBuffersKept = 256;

/// Submission and completion queue sizes of a loop's ring: a turn's sends, re-armed receives and
/// cancels are submitted in one call, and a wait takes at most kEventsPerWait events' completions.
inline constexpr unsigned kUringSubmissions = 1024;
inline constexpr unsigned kUringCompletions = 8192;

/// Received bytes the io_uring back end holds for a connection that has not taken them; beyond
/// that it stops receiving until the connection takes some, so a connection that reads nothing
/// (paused for its output, or for memory) makes the kernel's socket buffer fill, as on epoll.
inline constexpr size_t kReceivedAhead = 16 * 1024;

/// Output the io_uring back end holds for one connection between taking it and the kernel taking
/// it: a turn's sends of a connection leave in one operation, and a client that reads nothing
/// keeps the rest in the connection's queue, where the high-water mark and the budget count it.
inline constexpr size_t kStagedSend = 64 * 1024;

} // namespace net
