// libcomdrivers.h - the communication-driver channels: how host-link frames travel between the
// module and the communication driver (the process outside the system that talks to the
// acquirer's host).
//
// Per network (the module's network number, which is its module id) a channel pair is
// registered: a send channel, whose thread delivers the frames stored in its list to the driver,
// and a receive channel, whose threads collect the driver's frames into its list. Callers only
// store into the send list (CommDriverSend) and take from the receive list (CommDriverReceive);
// the threads do the transport. Two transports exist:
//   "MsgQueue"  the message queues of nv_msgqueue.h (flags 65; 7 with the legacy option):
//               the send channel opens the driver's queue and writes one frame per message, the
//               receive channel creates its own queue (at registration, before the send thread
//               starts, so that a driver answering the first frame at once finds it; its thread
//               creates it again after a failure) and reads it;
//   "Arquivo"   one file per frame in the installation's tmp directory: written as
//               "<dir>/<prefix>tmp.<counter>" and renamed to "<dir>/<prefix><NNNN>" (sequence
//               0000-9999, wrapping), read and deleted by the other side.
//
// Names (the network number in base 36, digits 0-9 and a-z, at most 4 of them):
//   flag bit 0 set (the module's side):   send "Tarvo/Drivers/TX-<n>" (opened), files "TX<n>-";
//                                         receive "Tarvo/Drivers/RX-<n>" (created), files "RX<n>-"
//   flag bit 0 clear (the driver's side): the other way round.
//   Networks above 35 use the file prefixes "T-<n>" and "R-<n>" instead ("TX5-", "T-10").
//   The files lie in the installation's tmp directory (the resolved "/tarvo/./tmp"); when the
//   environment variable TARVO_TMP holds exactly a drive ("X:", a letter A-Z in either case) the
//   directory is that drive, "/Tarvo/" and the resolved path ("X:/Tarvo/./tmp"), so that the
//   module and a driver started with the same setting meet in the same directory. Any other
//   value of TARVO_TMP is ignored (it never becomes part of a path).
//
// Control messages of the queues: after every successful open the send thread sends 4096; a
// 4096 that the receive thread reads from the driver is answered by the partner send channel
// with 8192 (the queue layer swallows 8192 on the reading side).
//
// Lists: at most kCommMaxFrames frames and kCommRingSize bytes per channel, each frame with the
// time it was stored. While the send thread is idle, nothing waits in the list and the driver's
// queue is open with room, CommDriverSend writes the frame itself (one try that never waits,
// under the channel lock) instead of handing it over; otherwise it stores it, so frames keep
// their order. CommDriverSend waits up to kCommSendWaitMs for room; the receive threads
// wait for room as long as it takes. The send thread drops a frame that has waited more than
// kCommFrameMaxAgeSeconds unsent, and retries a failed delivery every kCommSendRetryMs; the
// receive threads poll every kCommReceivePauseMs while nothing arrives.
//
// Faults mended here (the driver is outside the system and may misbehave):
//   - a malformed or oversized queue message is reported and skipped: the queue is kept, so the
//     frames behind it are not lost with it;
//   - a frame longer than a whole list (kCommRingSize) is refused at once instead of waiting for
//     room that can never come;
//   - thread handles are always kept, so a stop (StopCommChannel) waits for the channel's threads;
//   - a frame file is renamed over its final name (one atomic step) instead of deleting the
//     final name first.
//
// Thread-safety: registration, lookups and stops may be called from any thread (a registry lock
// guards the tables). Each channel's list is guarded by its channel lock, a leaf lock: no other
// lock is taken while it is held, except the runtime's trace locks when a direct write fails. The scramble-outgoing flag of the host link (intercom.h) is
// not kept here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_msgqueue.h"
#include "nv_result.h"
#include "nv_sync.h"
#include "nv_thread_local.h"

// Registration flags.
enum : unsigned {
    kCommFlagModuleSide = 0x01,    // the module's names (see above); clear: the driver's
    kCommFlagNoFileDriver = 0x02,  // no "Arquivo" transport
    kCommFlagNoQueueDriver = 0x04, // no "MsgQueue" transport
    kCommFlagKeepThreads = 0x10,   // recorded; the handles are kept in every case
};

// The module's registration: flags 1 through StartHostCommunication, which adds bit 1.
inline constexpr unsigned kCommModuleFlags = kCommFlagModuleSide | kCommFlagNoFileDriver;

inline constexpr int kCommMaxFrames = 100;
inline constexpr uint32_t kCommRingSize = 60000;
inline constexpr int kCommSendWaitMs = 2000;
inline constexpr int64_t kCommFrameMaxAgeSeconds = 20;
inline constexpr int kCommSendRetryMs = 250;
inline constexpr int kCommReceivePauseMs = 100;
inline constexpr size_t kCommReceiveBufferSize = 60000;
inline constexpr int64_t kCommMaxFileSize = 60000;
inline constexpr int kCommFileReadAttempts = 5;
inline constexpr int kCommFileWriteAttempts = 5;
inline constexpr int kCommFileRetryMs = 100;
inline constexpr unsigned kCommFileSequenceCount = 10000;  // 0000 .. 9999
inline constexpr size_t kCommGrowStep = 1024;               // growth of a taker's buffer
inline constexpr unsigned kCommQueueFlags = 65;
inline constexpr unsigned kCommLegacyQueueFlags = 7;
inline constexpr NV_RESULT kCommFileWriteFailed = 1001;

// Duplicate suppression of received frame files (the driver's side only).
inline constexpr int kCommDuplicateTableSize = 1000;
inline constexpr int kCommDuplicateAge = 3;

// NV_RemoveFile reports.
inline constexpr int kCommRemoveQuietAfter = 5;        // failures reported before the quiet rule
inline constexpr int64_t kCommRemoveQuietSeconds = 300;

inline constexpr char kCommQueueNameFormatTx[] = "Tarvo/Drivers/TX-%s";
inline constexpr char kCommQueueNameFormatRx[] = "Tarvo/Drivers/RX-%s";
inline constexpr char kCommTmpDir[] = "/tarvo/./tmp";
inline constexpr char kCommTmpDriveEnv[] = "TARVO_TMP";
inline constexpr size_t kCommQueueNameMax = 32;
inline constexpr size_t kCommPrefixMax = 8;
inline constexpr size_t kCommDirMax = 260;

// Transports, as AvisaModo names them.
enum : int { kCommTransportNone = 0, kCommTransportQueue = 1, kCommTransportFile = 2 };

// Results of a channel's list operations besides the NV_RESULT codes.
enum : int { kCommControlRequest = 4096, kCommControlAnswer = 8192 };

struct CommDriverEntry {
    uint32_t position;  // offset of the frame in the ring
    uint32_t length;
    int64_t stored;     // CommDriverClock() when stored
};

// What a channel has done, for operators and tests (read under the channel lock).
struct CommDriverStats {
    uint32_t stored;        // frames stored in the list (a frame written at once counts as
    uint32_t taken;         //   stored and taken); frames taken from the list
    uint32_t refused;       // stores that found no room in time (or frames too long)
    uint32_t delivered;     // send channel: frames handed to a transport
    uint32_t expired;       // send channel: frames dropped after kCommFrameMaxAgeSeconds
    uint32_t controlsSent;  // send channel: control messages written
    uint32_t skipped;       // receive channel: malformed or oversized messages skipped
    uint32_t queueOpens;    // successful opens (send) or creates (receive) of the driver's queue
    uint32_t openMisses;    // send channel: opens of the driver's queue that found none (retried)
};

// One direction of one network. Allocated at registration; lives until the process ends (tests
// release it with ResetCommDriversForTest).
struct CommDriverChannel {
    NV_MUTEX_OBJ lock;
    NV_COND_OBJ dataCond;   // signalled when a frame or control code is stored
    NV_COND_OBJ roomCond;   // signalled when room is freed
    NV_COND_OBJ stopCond;   // the threads' pauses; signalled by a stop
    int dataWaiters;
    int roomWaiters;
    uint16_t network;
    int stop;
    unsigned flags;
    bool sendSide;
    bool fileDriver;
    bool queueDriver;
    bool keepThreads;
    // the list
    CommDriverEntry entries[kCommMaxFrames];
    int count;
    int next;               // index of the oldest entry
    uint8_t* ring;          // kCommRingSize bytes
    uint32_t writePos;
    uint32_t freeBytes;
    int pending4096;
    int pending8192;
    // transports
    char directory[kCommDirMax];
    char prefix[kCommPrefixMax];
    char queueName[kCommQueueNameMax];
    unsigned queueFlags;
    NV_MSGQUEUE* queue;     // send: opened by the send thread; receive: created by the queue thread
                            // (published under the lock so that a stop can wake its read)
    int reopen;
    CommDriverChannel* partner;
    int announced;          // transport last announced by AvisaModo
    unsigned tmpCounter;
    unsigned sequence;
    NV_THREAD threads[2];   // send: [0]; receive: [0] queue thread, [1] file thread
    CommDriverStats stats;
    // Direct writes (CommDriverSend on the caller's thread): set while the send thread holds a
    // frame or control code, and with it the queue handle; no direct write then.
    bool senderBusy;
};

// ----- registration ---------------------------------------------------------------------------

// Registers the channel pair of a network and starts its threads; returns the pair's index, the
// existing one when a pair of this network with the same bit 0 exists, or -1 (no memory, or a
// thread could not be started). Sets up the payload cipher first (a failure is written as the
// audit text "libcomdrivers: CEM retornou %d\n" and registration goes on) and makes the network
// the current one. With bit 0 clear the files already waiting for the receive channel are
// deleted.
int IniciaComunicacao_interna_NAO_USAR(int network, unsigned flags, int legacyOption);

// Index of the first pair whose network is the 16-bit value and whose bit 0 equals bit 0 of
// direction; -1 when none.
int FindCommChannel(int network, unsigned direction);

// StartHostCommunication(network, 1) (aux_routines.h): the module's side, queues only.
int StartHostCommunicationQueue(int network);

// The network of the last registration (0 before any): the default network.
uint16_t CommDriverCurrentNetwork();

// The channels of a pair (null for an index out of range).
CommDriverChannel* CommDriverSendChannel(int index);
CommDriverChannel* CommDriverReceiveChannel(int index);

// ----- frames ---------------------------------------------------------------------------------

// Stores a frame in the send list of the network (the first pair of that network, either
// direction bit): its length; 0 when it could not be stored within kCommSendWaitMs (or the
// channel is stopped, or the frame is empty or longer than kCommRingSize); -1 when the network
// has no channel.
int CommDriverSend(int network, const void* frame, size_t length);
// The same without waiting for room: a full send list refuses the frame at once (0). For a caller
// that holds a lock others wait on.
int CommDriverSendNow(int network, const void* frame, size_t length);

// Takes the oldest frame of the network's receive list, waiting up to timeoutMs (negative:
// without end): its length; 0 when none came in time, the channel is stopped, or the frame did
// not fit the buffer (it is then dropped); -1 when the network has no channel.
int CommDriverReceive(int network, void* buffer, size_t size, int timeoutMs);
// The same with the reason of a 0 in *result: 0 a frame, 2 none in time, 4 channel stopped,
// 90 did not fit, 12 no memory (may be null).
int CommDriverReceiveEx(int network, void* buffer, size_t size, int timeoutMs, NV_RESULT* result);

// CommDriverReceive with a time-out of 1 ms.
int CommDriverPoll(int network, void* buffer, size_t size);
// On the default network: Send gives 0 when the frame was stored, -1 otherwise (no channel
// included); Receive takes a frame without waiting (CommDriverReceive with time-out 0).
int CommDriverSendDefault(const void* frame, size_t length);
int CommDriverReceiveDefault(void* buffer, size_t size);

// Frames waiting in the send / receive list of the network (the send thread's held frame not
// counted); 0 when the network has no channel.
int CommDriverPendingSend(int network);
int CommDriverPendingReceive(int network);
// A copy of a channel's counters; 2 when the network has no channel.
NV_RESULT CommDriverGetStats(int network, bool sendSide, CommDriverStats* out);

// ----- stopping -------------------------------------------------------------------------------

// Sets the stop flag, wakes every wait of the channel (a blocked queue read included) and waits
// for its threads to end. Stores and takes on a stopped channel give 4.
void StopCommChannel(CommDriverChannel* channel);
// Stops the send and then the receive channel of the pair found by FindCommChannel(network,
// direction); its index, or -1 (nothing changes).
int StopCommChannels(int network, unsigned direction);
// StopCommChannels(network, 1).
int StopHostCommunication(int network);

// ----- helpers --------------------------------------------------------------------------------

// "Tarvo/Drivers/TX-<n>" (tx) or "Tarvo/Drivers/RX-<n>". 0, or 34 when the buffer is too small.
NV_RESULT BuildCommQueueName(bool tx, uint16_t network, char* buffer, size_t size);
// File prefix: "TX<n>-" / "RX<n>-" up to network 35, "T-<n>" / "R-<n>" above. 0 or 34.
NV_RESULT BuildCommFilePrefix(bool tx, uint16_t network, char* buffer, size_t size);

// The file driver's directory (see Names above), from TARVO_TMP and the resolved tmp directory.
// 0, or 34 when the buffer is too small (the buffer then holds an empty text when size > 0).
NV_RESULT BuildCommFileDirectory(char* buffer, size_t size);

// Writes the operator message "Vevo %d Via %s" ("MsgQueue", "Arquivo", "DESCONHECIDO") when the
// transport differs from the one last announced on the channel, and remembers it.
void AvisaModo(CommDriverChannel* channel, int transport);

// Clears the file's attributes and deletes it. With report set a failure is reported as
// operator messages under "NV_RemoveFile" (path, then "Erro: %.99s (%d/%d)": error name, entries
// and most entries ever of the duplicate table; "Contador: %d" first when more than 5 failures
// were counted); once 5 failures were counted, one within 300 s of the last report is not
// reported. 0 or the error of the delete.
NV_RESULT NV_RemoveFile(const char* path, int report);

// Adds days (negative: goes back) to a date text "DDMMYY" and writes "%02u%02u%02u" (7 bytes
// with the terminator). February has 29 days when the two-digit year is divisible by 4 (00
// included). 0, or 22 for a text that is not six digits or not a date (out then empty).
NV_RESULT AddDaysDdmmyy(const char* ddmmyy, int days, char out[7]);

// The clock of the lists: monotonic seconds (plus the tests' offset).
int64_t CommDriverClock();

// Tests only: moves the lists' clock forward; stops and releases every channel and forgets the
// tables, the current network, the duplicate table and the NV_RemoveFile report state.
void CommDriverAdvanceClockForTest(int64_t seconds);
void ResetCommDriversForTest();
