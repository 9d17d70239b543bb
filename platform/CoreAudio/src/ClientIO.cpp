/*
 * Runs a process's IOProcs in step with a server through shared memory. Create makes the memory
 * and the eventfds, Run starts a thread on Loop, and each go signal makes Loop copy the published
 * slots out, have RunProcs call and mix the procs, and answer with a done signal. SetProcs can
 * change the list while the thread runs; the mutex and m_InCycle tell it when the previous list is
 * out of use. Stop wakes the thread through its own eventfd.
 */
#include "ClientIO.h"

#include <os/log.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace pyxa_coreaudio {

using namespace protocol;

// The result is ignored on purpose: without the right to use SCHED_FIFO the thread keeps its
// normal scheduling and still works.
void TryRealTimePriority()
{
    sched_param param{};
    param.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

std::shared_ptr<IOSession> IOSession::Create(AudioObjectID device, std::string* error)
{
    std::shared_ptr<IOSession> s(new IOSession(device));
    s->m_Memory = memfd_create("pyxa-audio-io", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    s->m_Go = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s->m_Done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s->m_Stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The size is set before the seals, which then forbid changing it. Were the memory to shrink
    // while mapped, touching the lost pages would raise SIGBUS. On failure the destructor closes
    // whichever descriptors were opened, as the others are still -1.
    if (s->m_Memory < 0 || s->m_Go < 0 || s->m_Done < 0 || s->m_Stop < 0 ||
        ftruncate(s->m_Memory, static_cast<off_t>(kIOSharedBytes)) != 0 ||
        fcntl(s->m_Memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        if (error)
            *error = std::string("IO memory: ") + std::strerror(errno);
        return nullptr;
    }
    void* mapped = mmap(nullptr, kIOSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, s->m_Memory, 0);
    if (mapped == MAP_FAILED) {
        if (error)
            *error = std::string("IO memory: ") + std::strerror(errno);
        return nullptr;
    }
    s->m_Shared = new (mapped) IOShared{};
    s->m_Shared->magic = kIOMagic;
    s->m_Shared->version = kIOVersion;
    s->m_Shared->maxFrames = kIOMaxFrames;
    s->m_Shared->channels = kIOChannels;
    s->m_Shared->slots = kIOSlots;
    return s;
}

IOSession::~IOSession()
{
    Stop();
    if (m_Shared)
        munmap(m_Shared, kIOSharedBytes);
    for (int fd : {m_Memory, m_Go, m_Done, m_Stop})
        if (fd >= 0)
            close(fd);
}

void IOSession::Run(bool hasInput, bool hasOutput)
{
    // The thread holds a reference to the session, so the session cannot be destroyed while Loop
    // still uses its memory and descriptors.
    std::shared_ptr<IOSession> self = shared_from_this();
    m_Thread = std::thread([self, hasInput, hasOutput] { self->Loop(hasInput, hasOutput); });
}

void IOSession::SetProcs(std::vector<IOProcEntry> procs, uint64_t version)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Lists may arrive out of order from different threads, so an older or equal version is
    // dropped: after version 5, version 4 changes nothing. m_ProcsVersion starts at 0, so the
    // first list needs at least 1.
    if (version > m_ProcsVersion) {
        m_Procs = std::move(procs);
        m_ProcsVersion = version;
    }
    // RunProcs copies the list and sets m_InCycle under the same lock, so once the flag is seen
    // false the next cycle uses the new list. On the IO thread this wait would never end, as the
    // cycle is waiting for the proc that called.
    if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id())
        m_Idle.wait(lock, [&] { return !m_InCycle; });
}

void IOSession::Stop()
{
    if (m_Stop >= 0) {
        const uint64_t one = 1;
        // Loop never reads this eventfd, so it stays readable: a stop signalled before the thread
        // reaches poll is still seen.
        ssize_t ignored = write(m_Stop, &one, sizeof one);
        static_cast<void>(ignored);
    }
    if (!m_Thread.joinable())
        return;
    if (m_Thread.get_id() == std::this_thread::get_id())
        m_Thread.detach(); // stopped from one of its own procs: it ends when the proc returns
    else
        m_Thread.join();
}

void IOSession::Loop(bool hasInput, bool hasOutput)
{
    pthread_setname_np(pthread_self(), "pyxa-audio-io");
    TryRealTimePriority();
    std::vector<float> input(kIOChannels * kIOMaxFrames), output(kIOChannels * kIOMaxFrames),
        scratch(kIOChannels * kIOMaxFrames);
    std::vector<IOProcEntry> procs;
    uint64_t handled = 0;
    for (;;) {
        pollfd p[2] = {{m_Go, POLLIN, 0}, {m_Stop, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stop is tested before go, so a pending cycle does not delay the end.
        if (p[1].revents)
            return;
        uint64_t signals;
        // Reading resets the counter, merging several signals into one wake-up; `published` tells
        // how far to go. The eventfd does not block, so a wake-up without a count just polls
        // again.
        if (read(m_Go, &signals, sizeof signals) != sizeof signals)
            continue;
        const uint64_t published = m_Shared->published.load(std::memory_order_acquire);
        if (published <= handled)
            continue;
        // A recording gets every cycle still kept; output is wanted for the newest cycle only.
        uint64_t cycle = hasOutput
                             ? published
                             : std::max(handled + 1, published - std::min<uint64_t>(published, kIOSlots - 1));
        for (; cycle <= published; ++cycle) {
            // The slot as the server wrote it; one the server is writing again meanwhile is skipped.
            IOSlot& slot = m_Shared->slot[cycle % kIOSlots];
            const uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
            // An odd sequence means the slot is being written; another cycle number means it has
            // been reused.
            if ((sequence & 1) || slot.cycle != cycle)
                continue;
            // The clamp keeps the copies within the local buffers, which hold kIOMaxFrames.
            const uint32_t frames = std::min(slot.frames, kIOMaxFrames);
            const AudioTimeStamp now = slot.now, inputTime = slot.inputTime, outputTime = slot.outputTime;
            const size_t bytes = size_t{frames} * kIOChannels * sizeof(float);
            if (hasInput)
                std::memcpy(input.data(), slot.input, bytes);
            std::atomic_thread_fence(std::memory_order_acquire);
            // The copy counts only if the sequence did not change while it was made; the fence
            // keeps this second load from moving ahead of the copy.
            if (slot.sequence.load(std::memory_order_relaxed) != sequence)
                continue;
            RunProcs(procs, frames, now, inputTime, outputTime, hasInput, hasOutput, input, output, scratch);
            if (hasOutput)
                std::memcpy(m_Shared->output, output.data(), bytes);
        }
        handled = published;
        // Stored after the output, with release order, so a reader that acquires this value also
        // sees the mix. It is stored even when slots were skipped.
        m_Shared->done.store(published, std::memory_order_release);
        const uint64_t one = 1;
        ssize_t ignored = write(m_Done, &one, sizeof one);
        static_cast<void>(ignored);
    }
}

void IOSession::RunProcs(std::vector<IOProcEntry>& procs, uint32_t frames, const AudioTimeStamp& now,
                         const AudioTimeStamp& inputTime, const AudioTimeStamp& outputTime, bool hasInput,
                         bool hasOutput, std::vector<float>& input, std::vector<float>& output,
                         std::vector<float>& scratch)
{
    const size_t samples = size_t{frames} * kIOChannels;
    const auto bytes = static_cast<UInt32>(samples * sizeof(float));
    AudioBufferList inputList{hasInput ? 1u : 0u, {{kIOChannels, bytes, input.data()}}};
    std::fill(output.begin(), output.begin() + static_cast<long>(samples), 0.0f);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Copying lets the procs run without the lock, so one of them may call SetProcs. The
        // vector belongs to Loop, so its storage is reused from cycle to cycle.
        procs = m_Procs;
        m_InCycle = true;
    }
    for (const IOProcEntry& entry : procs) {
        // Cleared for each proc, so one that writes nothing adds silence and not the samples of
        // the proc before it.
        std::fill(scratch.begin(), scratch.begin() + static_cast<long>(samples), 0.0f);
        AudioBufferList outputList{hasOutput ? 1u : 0u, {{kIOChannels, bytes, scratch.data()}}};
        entry.proc(m_Device, &now, &inputList, &inputTime, &outputList, &outputTime, entry.clientData);
        if (hasOutput)
            for (size_t i = 0; i < samples; ++i)
                output[i] += scratch[i];
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_InCycle = false;
    }
    m_Idle.notify_all();
}

} // namespace pyxa_coreaudio
