// What the Core Audio client library and pyxa-audio-server say to each other over the
// transport of platform/ipc (socket "audio-server" in the runtime folder).
//
// Requests carry a dictionary body and get a reply whose status is the platform status of the
// call (or one of the transport's). Property addresses travel as the keys o, s, c, e. Data of
// plain properties travels as bytes (d); values of Core Foundation type (names, UIDs, property-
// list custom properties) as property-list values (v), file URLs as their path (u). Qualifiers
// likewise (q bytes, qv value). The server answers with object ids of its own id space.
//
// IO. AudioDeviceStart of a process's first IOProc on a device sends kStartIO with three
// descriptors: a memfd sealed against shrinking and growing (the server takes no other memory)
// holding an IOShared record, and two eventfds: "go" (server to
// client) and "done" (client to server). Each IO cycle the server writes the cycle's time stamps
// (and input) into the slot of the cycle under the slot's sequence counter, publishes the cycle
// and signals go. The client runs its IOProcs once for each cycle it has not handled (an input
// device: every cycle still in the slots; an output device: the newest only), writes its output,
// stores the cycle in done and signals done. The server waits for an output device's clients
// until the cycle's deadline; one that has not answered contributes silence. kStopIO (or the
// connection's end) ends the session; kIOStopped tells a client that the server ended it (the
// device went away).
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pyxa_coreaudio {
namespace protocol {

constexpr const char* kServiceName = "audio-server";

enum Request : uint32_t
{
    kHello = 1,        // {bundle} -> {}
    kHasProperty = 2,  // {o s c e} -> {b}
    kIsSettable = 3,   // {o s c e} -> {b}
    kGetSize = 4,      // {o s c e [q|qv]} -> {n}
    kGetData = 5,      // {o s c e [q|qv] n} -> {d} | {v} | {u}
    kSetData = 6,      // {o s c e [q|qv] d|v|u} -> {}
    kPropertyKind = 7, // {o s c e} -> {k}: kRawData or kCFValue
    kStartIO = 8,      // {o} + memfd, go, done -> {frames}
    kStopIO = 9,       // {o} -> {}
};

enum Notification : uint32_t
{
    kPropertiesChanged = 100, // {o a: [[s c e] ...]}
    kIOStopped = 101,         // {o}
};

enum PropertyKind : uint32_t
{
    kRawData = 0,
    kCFValue = 1,
};

// Largest property data or qualifier carried.
constexpr uint32_t kMaxPropertyBytes = 64 * 1024;
// Time-out of a property request.
constexpr int kRequestTimeoutMs = 5000;

constexpr uint32_t kIOMagic = 0x4F495850; // "PXIO"
constexpr uint32_t kIOVersion = 2;
constexpr uint32_t kIOChannels = 2;
// Most frames of one IO cycle.
constexpr uint32_t kIOMaxFrames = 2048;
// Cycles kept for a client that was late: what a recording program may fall behind by.
constexpr uint32_t kIOSlots = 16;

struct IOSlot
{
    // Odd while the server writes the slot.
    std::atomic<uint64_t> sequence;
    uint64_t cycle;
    uint32_t frames;
    uint32_t reserved;
    AudioTimeStamp now;
    AudioTimeStamp inputTime;
    AudioTimeStamp outputTime;
    float input[kIOChannels * kIOMaxFrames];
};

struct IOShared
{
    uint32_t magic;
    uint32_t version;
    uint32_t maxFrames;
    uint32_t channels;
    uint32_t slots;
    uint32_t reserved;
    std::atomic<uint64_t> published; // the newest cycle written, 0 before the first
    std::atomic<uint64_t> done;      // the newest cycle the client finished
    IOSlot slot[kIOSlots];
    float output[kIOChannels * kIOMaxFrames];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared counters must be lock-free");

constexpr size_t kIOSharedBytes = sizeof(IOShared);

} // namespace protocol
} // namespace pyxa_coreaudio
