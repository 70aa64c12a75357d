// Every bound of the web view in one place: how often it pushes, how much it holds for a
// page that does not keep up, and how much it takes from one. A slow or vanished page
// meets these limits and loses updates (and is sent a fresh snapshot when it reads again);
// the board never waits for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "sim/clock.h"

namespace web {

// Updates to the pages: at most one per frame of a 60 Hz screen. The board hands its
// changes over at the same rate.
inline constexpr std::chrono::milliseconds kFrameInterval{16};

// Emulated time between two looks of the web view at its commands and at its next update
// (it ends the core's slice that often), so that a page's keys are taken while the
// firmware waits for input and updates leave at the frame rate while it is busy.
inline constexpr sim::Picos kCommandPoll = 5 * sim::kPicosPerMilli;

// What one update carries at most; the rest is counted and dropped (line changes) or
// cut (serial bytes, the newest kept).
inline constexpr size_t kMaxLineChangesPerUpdate = 4096;
inline constexpr size_t kMaxLineChangesPerLine = 64;  // more in one update: the line is "busy"
inline constexpr size_t kMaxSerialBytesPerUpdate = 64 * 1024;

// What a page gets on connecting (and after it fell behind): the tails of the serial
// ports and the line changes of the last seconds.
inline constexpr size_t kConsoleTailBytes = 16 * 1024;
inline constexpr size_t kPortTailBytes = 4 * 1024;
inline constexpr uint64_t kHistoryNanos = 10'000'000'000;  // 10 s of emulated time
inline constexpr size_t kMaxHistoryChanges = 8192;

// Per page: messages queued for it; beyond either bound its queue is dropped.
inline constexpr size_t kMaxQueuedMessages = 64;
inline constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// The system's send buffer of a page's socket, fixed: left to grow by itself it would
// hold megabytes for a page that reads nothing, and the page would fall behind (and be
// brought up to date) that much later.
inline constexpr int kPageSendBufferBytes = 64 * 1024;

// From the pages.
inline constexpr size_t kMaxMessageBytes = 64 * 1024;     // one WebSocket message
inline constexpr size_t kMaxSendBytes = 4096;             // bytes for a serial port in one command
inline constexpr size_t kMaxPendingCommands = 1024;       // not yet taken by the board
inline constexpr size_t kMaxPendingKeyBytes = 16 * 1024;  // console bytes not yet on the line
inline constexpr double kMaxAccelerationG = 16.0;

// Connections: pages (WebSocket) and plain HTTP requests together.
inline constexpr size_t kMaxConnections = 32;
inline constexpr size_t kMaxPages = 16;
inline constexpr size_t kMaxRequestHeaderBytes = 8 * 1024;
inline constexpr std::chrono::seconds kHttpTimeout{30};

}  // namespace web
