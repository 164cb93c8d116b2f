#pragma once

// Every fixed value of the framework, with what it bounds and why it has its size. What the
// network layer bounds (buffers, time limits, message sizes) is in net/limits.h, and the
// framework uses those as they are.

#include <chrono>
#include <cstddef>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>

/// Port of a server nobody configured; the entry point asks for its own.
inline constexpr int kDefaultPort = 80;
/// Worker event loops; each owns the connections it accepted.
inline constexpr int kDefaultThreads = 4;

/// Files up to this size are read whole into the response and their contents kept for the next
/// request of any worker; larger ones are streamed from the file by the connection.
inline constexpr off_t kCachedFileLimit = 16 * 1024;
/// What the kept contents of small files take at most, all workers together, charged to the
/// process's memory budget; past it, or when the budget refuses, the ones served least recently
/// are given back first.
inline constexpr size_t kKeptFileBytes = 16 * 1024 * 1024;
/// Descriptors of larger files kept open for the next request, all workers together, so that a
/// hit costs only the send; each worker that serves a file has it open for itself, so as many
/// files are kept as this allows for every worker, and past that the one served least recently
/// is given back. A small share of the limit the entry point raises to the hard one (4096 at the
/// least, usually far more).
inline constexpr size_t kKeptDescriptors = 1024;
/// Descriptors the kernel's table is sized for before the workers start (or the limit, when
/// lower): 10,000 clients at once and more, for 512 KiB of the kernel's memory.
inline constexpr rlim_t kDescriptorTable = 65536;
/// Kept files take at most this fraction of the process's descriptor limit, so that they leave
/// three quarters of it to connections however low it is.
inline constexpr size_t kKeptDescriptorShare = 4;
/// A kept descriptor unused this long is given back, so the process holds no file open for long
/// that no client needs.
inline constexpr std::chrono::seconds kKeptDescriptorIdle{5};
/// A file that cannot be watched, changed more recently than this, is read anew on every
/// request: a change within one timestamp tick (two seconds on the coarsest file systems) would
/// not show in its times.
inline constexpr time_t kSettleSeconds = 2;
/// What one read of the inotify descriptor takes: many reports at once, and always room for one
/// with the longest name.
inline constexpr size_t kWatchReadBytes = 4096;

/// Trace payloads up to this size are copied into the worker's batch; larger ones are written
/// from where they are, with the batch before them in one write.
inline constexpr size_t kTraceCopiedPayload = 16 * 1024;
/// A batch keeps its storage up to this size for the next, below the allocator's mapping
/// threshold: a batch that grew larger is given back, not kept mapped.
inline constexpr size_t kTraceBatchKept = 64 * 1024;
/// A batch gathers the lines of every connection of a turn until the turn's events are handled;
/// once it holds this much, it is written as soon as the event that filled it is handled: one
/// write costs little beside that many lines, and the echoes behind it need not wait for the rest
/// of a long turn.
inline constexpr size_t kTraceGathered = 32 * 1024;
/// Trace lines that wait for a standard output that does not take them, all workers together.
/// Past it, WebSocket messages wait (their input with them) instead of being traced: a stalled
/// log costs bounded memory and loses nothing.
inline constexpr size_t kMaxWaitingTrace = 64 * 1024 * 1024;
/// A worker takes the right to that much waiting trace at a time, so that tracing a message
/// costs no shared counter on the way.
inline constexpr size_t kTraceCredit = 256 * 1024;
/// How long the trace's writer waits on a stalled output before it tries again anyway: a file
/// description that another program made non-blocking may not say when it has room.
inline constexpr std::chrono::milliseconds kTraceStallPoll{100};
