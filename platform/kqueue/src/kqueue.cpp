// Each kqueue is an epoll descriptor plus the registrations that epoll cannot hold by itself:
// the filters of one descriptor share one epoll entry, a watched process is a pidfd and a user
// event is an eventfd.
#include <sys/event.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// Emulates kqueue on top of epoll. The descriptor that kqueue() returns is the epoll descriptor
// itself, and a process-wide registry maps it to a Queue holding the registrations. kevent() first
// applies the changes under the queue's mutex, updating a registration and then its epoll entry,
// and next waits in epoll_wait without that mutex. Each epoll event carries a 64-bit key, which
// Translate uses under the mutex again to find the registration and build the events for the
// caller. A registration may vanish between the wait and the lookup, so a key that finds nothing
// yields no event.
constexpr uint64_t kTagShift = 62;
constexpr uint64_t kTagFd = 0, kTagProc = 1, kTagUser = 2;
constexpr uint64_t kValueMask = (uint64_t(1) << kTagShift) - 1;

// Packs the kind of registration into the top two bits and its identifier into the lower 62, to
// travel through epoll as user data. Process 5 gives (1 << 62) | 5 = 0x4000000000000005; Translate
// shifts right by 62 to get 1 back and masks to get 5.
uint64_t Key(uint64_t tag, uint64_t value)
{
    return (tag << kTagShift) | (value & kValueMask);
}

// State of one filter. Registered and enabled are separate because a disabled filter keeps its
// flags and udata for a later EV_ENABLE; a default-constructed value means not registered.
struct FilterReg
{
    bool registered = false;
    bool enabled = false;
    uint16_t flags = 0;
    uint32_t fflags = 0;
    void* udata = nullptr;
};

// Epoll allows one entry per descriptor, so both filters sit together and SyncFd merges them.
// inEpoll records whether that entry exists, which decides between adding and modifying.
struct FdReg
{
    FilterReg read, write;
    bool inEpoll = false;
};

// Registration of a process or user event. It owns fd, but has no destructor that closes it: code
// that erases an entry must close fd first, as ~Queue does for those left over.
struct HandleReg
{
    int fd = -1; // pidfd or eventfd
    FilterReg filter;
    uintptr_t ident = 0;
    uint32_t userFlags = 0; // EVFILT_USER: the stored filter flags
};

// The mutex guards the three maps and what they hold. The destructor closes the pidfds and
// eventfds but not the epoll descriptor, which belongs to the caller of kqueue(). By the time a
// queue is replaced in the registry its number already names the new epoll instance, and closing
// it would close that one.
struct Queue
{
    explicit Queue(int epfd) : epoll(epfd) {}
    ~Queue()
    {
        for (auto& p : procs)
            close(p.second.fd);
        for (auto& u : users)
            close(u.second.fd);
    }

    int epoll;
    std::mutex mutex;
    std::unordered_map<int, FdReg> fds;
    std::map<uintptr_t, HandleReg> procs;
    std::map<uintptr_t, HandleReg> users;
};

// The queues by descriptor. Never destroyed: a thread may still wait in kevent while the process
// runs its exit handlers.
struct Registry
{
    std::mutex mutex;
    std::unordered_map<int, std::shared_ptr<Queue>> queues;
};

Registry& TheRegistry()
{
    static Registry* registry = new Registry();
    return *registry;
}

// Returns shared ownership, so a thread inside kevent keeps its Queue alive even if kqueue()
// replaces the registry entry meanwhile. Null means the number was never returned by kqueue().
std::shared_ptr<Queue> FindQueue(int kq)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.queues.find(kq);
    return it == registry.queues.end() ? nullptr : it->second;
}

// Brings the epoll entry of one descriptor in line with its read and write registrations.
int SyncFd(Queue& q, int fd, FdReg& reg)
{
    uint32_t events = 0;
    if (reg.read.registered && reg.read.enabled)
        events |= EPOLLIN | EPOLLRDHUP;
    if (reg.write.registered && reg.write.enabled)
        events |= EPOLLOUT;
    if (((reg.read.flags | reg.write.flags) & EV_CLEAR) != 0)
        events |= EPOLLET;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = Key(kTagFd, static_cast<uint64_t>(fd));
    // With no enabled filter the entry must go rather than stay with an empty mask, since epoll
    // reports EPOLLERR and EPOLLHUP even when they are not asked for.
    if ((events & (EPOLLIN | EPOLLOUT)) == 0) {
        if (reg.inEpoll) {
            epoll_ctl(q.epoll, EPOLL_CTL_DEL, fd, nullptr);
            reg.inEpoll = false;
        }
        return 0;
    }
    if (epoll_ctl(q.epoll, reg.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
        // EEXIST means epoll already holds an entry that inEpoll does not know of; modifying it
        // gives it the wanted mask and key.
        if (errno != EEXIST || epoll_ctl(q.epoll, EPOLL_CTL_MOD, fd, &ev) != 0)
            return errno;
    }
    reg.inEpoll = true;
    return 0;
}

// Adds or removes the epoll entry of a pidfd or eventfd. It is called again for handles already in
// the set, so EEXIST counts as success, and the result of removing one that was never added is
// ignored.
int SyncHandle(Queue& q, uint64_t tag, HandleReg& reg)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Key(tag, reg.ident);
    if (!reg.filter.enabled) {
        epoll_ctl(q.epoll, EPOLL_CTL_DEL, reg.fd, nullptr);
        return 0;
    }
    if (epoll_ctl(q.epoll, EPOLL_CTL_ADD, reg.fd, &ev) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

// Keeps just EV_ONESHOT and EV_CLEAR, the flags Translate acts on and hands back: EV_ADD |
// EV_CLEAR (0x21) is stored as 0x20. Adding again overwrites the earlier settings and enables the
// filter unless EV_DISABLE is given.
void UpdateFilter(FilterReg& f, const struct kevent& change)
{
    f.registered = true;
    f.flags = change.flags & (EV_ONESHOT | EV_CLEAR);
    f.fflags = change.fflags;
    f.udata = change.udata;
    f.enabled = (change.flags & EV_DISABLE) == 0;
}

// Handles one action per change: EV_DELETE wins over EV_ADD, and EV_ADD over enabling or
// disabling. The descriptor must be open even for a delete, otherwise the result is EBADF.
int ApplyFdChange(Queue& q, const struct kevent& change)
{
    const int fd = static_cast<int>(change.ident);
    if (change.ident > static_cast<uintptr_t>(INT_MAX) || fcntl(fd, F_GETFD) < 0)
        return EBADF;
    auto found = q.fds.find(fd);
    if (change.flags & EV_DELETE) {
        if (found == q.fds.end())
            return ENOENT;
        FilterReg& f = change.filter == EVFILT_READ ? found->second.read : found->second.write;
        if (!f.registered)
            return ENOENT;
        // Cleared before SyncFd, which computes the mask from what remains: with both filters
        // registered, deleting the read one leaves EPOLLOUT alone.
        f = FilterReg{};
        const int err = SyncFd(q, fd, found->second);
        if (!found->second.read.registered && !found->second.write.registered)
            q.fds.erase(found);
        return err;
    }
    if (change.flags & EV_ADD) {
        FdReg& reg = q.fds[fd];
        FilterReg& f = change.filter == EVFILT_READ ? reg.read : reg.write;
        // Saved so that a refusal by epoll, such as EPERM for a regular file, leaves the earlier
        // registration in place, or no map entry if there was none.
        const FilterReg before = f;
        UpdateFilter(f, change);
        const int err = SyncFd(q, fd, reg);
        if (err != 0) {
            f = before;
            if (!reg.read.registered && !reg.write.registered)
                q.fds.erase(fd);
        }
        return err;
    }
    if (change.flags & (EV_ENABLE | EV_DISABLE)) {
        if (found == q.fds.end())
            return ENOENT;
        FilterReg& f = change.filter == EVFILT_READ ? found->second.read : found->second.write;
        if (!f.registered)
            return ENOENT;
        f.enabled = (change.flags & EV_ENABLE) != 0;
        return SyncFd(q, fd, found->second);
    }
    return 0;
}

// Watches a process through a pidfd, which becomes readable when the process ends. Adding a
// process already watched reuses its pidfd and updates the filter only.
int ApplyProcChange(Queue& q, const struct kevent& change)
{
    auto found = q.procs.find(change.ident);
    if (change.flags & EV_DELETE) {
        if (found == q.procs.end())
            return ENOENT;
        // Closing the last descriptor of a pidfd also drops its epoll entry, so there is no
        // separate removal.
        close(found->second.fd);
        q.procs.erase(found);
        return 0;
    }
    if (change.flags & EV_ADD) {
        if (found == q.procs.end()) {
            const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(change.ident), 0));
            if (pidfd < 0)
                return errno;
            found = q.procs.emplace(change.ident, HandleReg{}).first;
            found->second.fd = pidfd;
            found->second.ident = change.ident;
        }
        UpdateFilter(found->second.filter, change);
        const int err = SyncHandle(q, kTagProc, found->second);
        if (err != 0) {
            close(found->second.fd);
            q.procs.erase(found);
        }
        return err;
    }
    if (change.flags & (EV_ENABLE | EV_DISABLE)) {
        if (found == q.procs.end())
            return ENOENT;
        found->second.filter.enabled = (change.flags & EV_ENABLE) != 0;
        return SyncHandle(q, kTagProc, found->second);
    }
    return 0;
}

// Combines the low 24 bits of fflags with the stored ones as the control bits say. With 0x5
// stored, NOTE_FFOR with 0x2 gives 0x7, NOTE_FFAND with 0x4 gives 0x4, NOTE_FFCOPY with 0x1 gives
// 0x1, and NOTE_FFNOP changes nothing. NOTE_TRIGGER lies outside the value mask, so it is never
// stored.
void ApplyUserFlags(HandleReg& reg, uint32_t fflags)
{
    const uint32_t value = fflags & NOTE_FFLAGSMASK;
    switch (fflags & NOTE_FFCTRLMASK) {
    case NOTE_FFAND:
        reg.userFlags &= value;
        break;
    case NOTE_FFOR:
        reg.userFlags |= value;
        break;
    case NOTE_FFCOPY:
        reg.userFlags = value;
        break;
    default:
        break;
    }
    if (fflags & NOTE_TRIGGER) {
        // Makes the eventfd readable, which wakes a thread in epoll_wait. Triggers add up in its
        // counter, so several before a wait are seen as one event. If the counter is full the
        // write fails, but the eventfd is readable already.
        const uint64_t one = 1;
        ssize_t ignored = write(reg.fd, &one, sizeof(one));
        (void)ignored;
    }
}

int ApplyUserChange(Queue& q, const struct kevent& change)
{
    auto found = q.users.find(change.ident);
    if (change.flags & EV_DELETE) {
        if (found == q.users.end())
            return ENOENT;
        close(found->second.fd);
        q.users.erase(found);
        return 0;
    }
    if (change.flags & EV_ADD) {
        if (found == q.users.end()) {
            const int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (efd < 0)
                return errno;
            found = q.users.emplace(change.ident, HandleReg{}).first;
            found->second.fd = efd;
            found->second.ident = change.ident;
        }
        UpdateFilter(found->second.filter, change);
        // One change may both add and trigger: an eventfd that is readable when it enters epoll is
        // still reported.
        ApplyUserFlags(found->second, change.fflags);
        const int err = SyncHandle(q, kTagUser, found->second);
        if (err != 0) {
            close(found->second.fd);
            q.users.erase(found);
        }
        return err;
    }
    if (found == q.users.end())
        return ENOENT;
    if (change.flags & (EV_ENABLE | EV_DISABLE)) {
        found->second.filter.enabled = (change.flags & EV_ENABLE) != 0;
        if (int err = SyncHandle(q, kTagUser, found->second))
            return err;
    }
    // Reached with neither EV_ADD nor EV_DELETE, which is how an existing event is triggered.
    // While the filter is disabled the trigger stays in the eventfd's counter and shows once it is
    // enabled.
    ApplyUserFlags(found->second, change.fflags);
    return 0;
}

int ApplyChange(Queue& q, const struct kevent& change)
{
    switch (change.filter) {
    case EVFILT_READ:
    case EVFILT_WRITE:
        return ApplyFdChange(q, change);
    case EVFILT_PROC:
        return ApplyProcChange(q, change);
    case EVFILT_USER:
        return ApplyUserChange(q, change);
    default:
        return EINVAL;
    }
}

struct kevent MakeEvent(uintptr_t ident, int16_t filter, uint16_t flags, uint32_t fflags, intptr_t data,
                        void* udata)
{
    struct kevent ev;
    EV_SET(&ev, ident, filter, flags, fflags, data, udata);
    return ev;
}

// Turns one epoll event into kqueue events; returns how many were written.
int Translate(Queue& q, const epoll_event& ee, struct kevent* out, int room)
{
    const uint64_t tag = ee.data.u64 >> kTagShift;
    const uint64_t value = ee.data.u64 & kValueMask;
    int count = 0;
    if (tag == kTagFd) {
        const int fd = static_cast<int>(value);
        auto found = q.fds.find(fd);
        if (found == q.fds.end())
            return 0;
        FdReg& reg = found->second;
        const bool eof = (ee.events & (EPOLLHUP | EPOLLRDHUP)) != 0;
        // Registration and enabling are checked again because another thread may have changed them
        // after epoll_wait returned. One epoll event can fill two slots, read first; with room for
        // one, the write filter stays registered for a later wait.
        if (count < room && reg.read.registered && reg.read.enabled &&
            (ee.events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP))) {
            // Stays 0 when the descriptor does not support FIONREAD.
            int pending = 0;
            ioctl(fd, FIONREAD, &pending);
            out[count++] =
                MakeEvent(fd, EVFILT_READ, reg.read.flags | (eof ? EV_EOF : 0), 0, pending, reg.read.udata);
            if (reg.read.flags & EV_ONESHOT)
                reg.read = FilterReg{};
        }
        if (count < room && reg.write.registered && reg.write.enabled &&
            (ee.events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            out[count++] =
                MakeEvent(fd, EVFILT_WRITE, reg.write.flags | (eof ? EV_EOF : 0), 0, 0, reg.write.udata);
            if (reg.write.flags & EV_ONESHOT)
                reg.write = FilterReg{};
        }
        // A one-shot filter reported above is now cleared, so the epoll mask has to shrink to the
        // other filter or the entry has to go. This must precede the erase, which destroys reg.
        SyncFd(q, fd, reg);
        if (!reg.read.registered && !reg.write.registered)
            q.fds.erase(found);
        return count;
    }
    if (tag == kTagProc) {
        auto found = q.procs.find(value);
        if (found == q.procs.end() || room < 1)
            return 0;
        HandleReg& reg = found->second;
        intptr_t status = 0;
        siginfo_t info{};
        // WNOWAIT leaves the exit status for the parent's own wait call, and WNOHANG keeps this
        // from blocking while the mutex is held. The status is rebuilt in wait() form: exit code 3
        // becomes 3 << 8 = 768, death by signal 9 becomes 9. If waitid fails, as for a process
        // that is not a child, it stays 0.
        if (waitid(static_cast<idtype_t>(3) /* P_PIDFD */, static_cast<id_t>(reg.fd), &info,
                   WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0)
            status = info.si_code == CLD_EXITED ? (info.si_status << 8) : info.si_status;
        out[count++] = MakeEvent(reg.ident, EVFILT_PROC, reg.filter.flags | EV_EOF | EV_ONESHOT,
                                 reg.filter.fflags & NOTE_EXIT, status, reg.filter.udata);
        // The process is gone: nothing more will come from it.
        close(reg.fd);
        q.procs.erase(found);
        return count;
    }
    if (tag == kTagUser) {
        auto found = q.users.find(value);
        if (found == q.users.end() || room < 1)
            return 0;
        HandleReg& reg = found->second;
        out[count++] =
            MakeEvent(reg.ident, EVFILT_USER, reg.filter.flags, reg.userFlags, 0, reg.filter.udata);
        // Draining resets the counter, so three triggers give one event and the next needs a new
        // trigger. Without EV_CLEAR or EV_ONESHOT the eventfd stays readable and later waits
        // report the event again. The flags are reset only after the event above has copied them.
        if (reg.filter.flags & EV_CLEAR) {
            uint64_t drained = 0;
            ssize_t ignored = read(reg.fd, &drained, sizeof(drained));
            (void)ignored;
            reg.userFlags = 0;
        }
        if (reg.filter.flags & EV_ONESHOT) {
            close(reg.fd);
            q.users.erase(found);
        }
        return count;
    }
    return 0;
}

} // namespace

extern "C" int kqueue(void)
{
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        return -1;
    auto queue = std::make_shared<Queue>(fd);
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // A closed queue's number may come back: its old registrations go with it.
    registry.queues[fd] = std::move(queue);
    return fd;
}

extern "C" int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist,
                      int nevents, const struct timespec* timeout)
{
    std::shared_ptr<Queue> q = FindQueue(kq);
    if (!q || nchanges < 0 || nevents < 0 || (nchanges > 0 && !changelist) || (nevents > 0 && !eventlist)) {
        errno = q ? EINVAL : EBADF;
        return -1;
    }

    int count = 0;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        for (int i = 0; i < nchanges; ++i) {
            const int err = ApplyChange(*q, changelist[i]);
            if (err == 0 && (changelist[i].flags & EV_RECEIPT) == 0)
                continue;
            // With no room left, a successful receipt is dropped but an error ends the call:
            // earlier changes stay applied and later ones are not tried.
            if (count >= nevents) {
                if (err == 0)
                    continue;
                errno = err;
                return -1;
            }
            eventlist[count++] =
                MakeEvent(changelist[i].ident, changelist[i].filter, EV_ERROR, 0, err, changelist[i].udata);
        }
    }
    // Receipts and errors return at once, without waiting, so they are not mixed with real events.
    if (count > 0 || nevents == 0)
        return count;

    using Clock = std::chrono::steady_clock;
    const bool forever = timeout == nullptr;
    // Fixed once, so that going round the loop after stale events does not lengthen the caller's
    // time-out.
    const Clock::time_point deadline = forever ? Clock::time_point::max()
                                               : Clock::now() + std::chrono::seconds(timeout->tv_sec) +
                                                     std::chrono::nanoseconds(timeout->tv_nsec);
    std::vector<epoll_event> ready(static_cast<size_t>(nevents));
    for (;;) {
        int waitMs = -1;
        if (!forever) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            // Rounds up to whole milliseconds: 1500 microseconds become 2 ms. Rounding down would
            // turn the last 400 into 0 and return before the deadline.
            waitMs = left <= 0 ? 0 : static_cast<int>(std::min<long long>((left + 999) / 1000, INT_MAX));
        }
        // The mutex is not held here, so other threads can change registrations or trigger a user
        // event while this one sleeps.
        const int n = epoll_wait(kq, ready.data(), nevents, waitMs);
        if (n < 0)
            return -1; // errno from the wait (EINTR included): callers retry
        if (n == 0)
            return 0;
        std::lock_guard<std::mutex> lock(q->mutex);
        for (int i = 0; i < n && count < nevents; ++i)
            count += Translate(*q, ready[i], eventlist + count, nevents - count);
        // Events of registrations removed meanwhile are not reported; wait on.
        if (count > 0)
            return count;
        if (!forever && Clock::now() >= deadline)
            return 0;
    }
}
