/*
 * Exercises a kernel event queue with a pipe, a user event and a child process as event sources.
 * The fixture gives each test a fresh queue and an open pipe, and closes the three descriptors
 * afterwards. Registrations mostly go through Change, which offers no room for results, and events
 * are then collected with Wait, which submits nothing. Pipe readiness comes from bytes the tests
 * write and never read back, so it lasts until the registration changes.
 */
#include <sys/event.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

struct Kq : ::testing::Test
{
    int kq = kqueue();
    int pipeFds[2] = {-1, -1};
    Kq() { EXPECT_EQ(pipe(pipeFds), 0); }
    ~Kq() override
    {
        close(kq);
        close(pipeFds[0]);
        close(pipeFds[1]);
    }
    // Passes an event list of length zero, so a rejected change comes back as -1 with errno set
    // instead of as an EV_ERROR event.
    int Change(uintptr_t ident, int16_t filter, uint16_t flags, uint32_t fflags = 0, void* udata = nullptr)
    {
        struct kevent ch;
        EV_SET(&ch, ident, filter, flags, fflags, 0, udata);
        return kevent(kq, &ch, 1, nullptr, 0, nullptr);
    }
    int Wait(struct kevent* out, int n, long ms)
    {
        // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
        // Zero makes the call a poll.
        timespec ts{ms / 1000, (ms % 1000) * 1000000};
        return kevent(kq, nullptr, 0, out, n, &ts);
    }
};

TEST_F(Kq, ReadReadinessUntilDeleted)
{
    ASSERT_GE(kq, 0);
    int tag = 0;
    ASSERT_EQ(Change(pipeFds[0], EVFILT_READ, EV_ADD | EV_ENABLE, 0, &tag), 0);
    struct kevent ev[4];
    EXPECT_EQ(Wait(ev, 4, 0), 0);

    ASSERT_EQ(write(pipeFds[1], "abc", 3), 3);
    ASSERT_EQ(Wait(ev, 4, 1000), 1);
    EXPECT_EQ(ev[0].ident, uintptr_t(pipeFds[0]));
    EXPECT_EQ(ev[0].filter, EVFILT_READ);
    EXPECT_EQ(ev[0].data, 3);
    EXPECT_EQ(ev[0].udata, &tag);
    // Level-triggered: still readable until drained.
    EXPECT_EQ(Wait(ev, 4, 0), 1);

    ASSERT_EQ(Change(pipeFds[0], EVFILT_READ, EV_DELETE), 0);
    EXPECT_EQ(Wait(ev, 4, 20), 0);
}

TEST_F(Kq, OneShotDisableAndEnable)
{
    ASSERT_EQ(write(pipeFds[1], "ab", 2), 2);
    struct kevent ev[2];

    ASSERT_EQ(Change(pipeFds[0], EVFILT_READ, EV_ADD | EV_ONESHOT), 0);
    EXPECT_EQ(Wait(ev, 2, 1000), 1);
    EXPECT_EQ(Wait(ev, 2, 20), 0); // fired once, then gone
    // The one-shot report removed the registration itself, so there is nothing left to delete.
    EXPECT_EQ(Change(pipeFds[0], EVFILT_READ, EV_DELETE), -1);

    ASSERT_EQ(Change(pipeFds[0], EVFILT_READ, EV_ADD | EV_DISABLE), 0);
    // The two bytes are still unread; only EV_DISABLE keeps the event back, and enabling it below
    // reports it without a new write.
    EXPECT_EQ(Wait(ev, 2, 20), 0);
    ASSERT_EQ(Change(pipeFds[0], EVFILT_READ, EV_ENABLE), 0);
    EXPECT_EQ(Wait(ev, 2, 1000), 1);

    // Read and write interest in one descriptor are separate events.
    ASSERT_EQ(Change(pipeFds[1], EVFILT_WRITE, EV_ADD), 0);
    ASSERT_EQ(Change(pipeFds[1], EVFILT_READ, EV_ADD), 0);
    // The read end still holds "ab" and would be reported too, so it is removed to leave the write
    // event as the only one.
    ASSERT_EQ(Change(pipeFds[0], EVFILT_READ, EV_DELETE), 0);
    ASSERT_EQ(Wait(ev, 2, 1000), 1);
    EXPECT_EQ(ev[0].filter, EVFILT_WRITE);
    EXPECT_EQ(ev[0].ident, uintptr_t(pipeFds[1]));
}

TEST_F(Kq, FailedChangesAreReported)
{
    // Without room for events the call fails with the errno.
    errno = 0;
    EXPECT_EQ(Change(9999, EVFILT_READ, EV_ADD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(Change(pipeFds[0], EVFILT_READ, EV_DELETE), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Change(pipeFds[0], 42, EV_ADD), -1);
    EXPECT_EQ(errno, EINVAL);

    // With room, as an EV_ERROR event; a good change in the same list still applies.
    struct kevent changes[2], ev[2];
    EV_SET(&changes[0], 9999, EVFILT_READ, EV_ADD, 0, 0, nullptr);
    EV_SET(&changes[1], pipeFds[0], EVFILT_READ, EV_ADD, 0, 0, nullptr);
    // The null timeout means no time limit, but the error event for descriptor 9999 makes the call
    // return at once.
    ASSERT_EQ(kevent(kq, changes, 2, ev, 2, nullptr), 1);
    EXPECT_EQ(ev[0].flags & EV_ERROR, EV_ERROR);
    EXPECT_EQ(ev[0].data, EBADF);
    ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
    EXPECT_EQ(Wait(ev, 2, 1000), 1);

    errno = 0;
    EXPECT_EQ(kevent(-1, nullptr, 0, ev, 1, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Kq, WaitEndsWhenAnotherThreadWrites)
{
    ASSERT_EQ(Change(pipeFds[0], EVFILT_READ, EV_ADD), 0);
    std::thread writer([this] {
        usleep(20000);
        ASSERT_EQ(write(pipeFds[1], "X", 1), 1);
    });
    struct kevent ev[1];
    EXPECT_EQ(Wait(ev, 1, 5000), 1);
    // The thread uses the fixture's pipe, so it has to finish before the fixture closes it.
    writer.join();
}

TEST_F(Kq, UserEventTriggerAndClear)
{
    ASSERT_EQ(Change(7, EVFILT_USER, EV_ADD | EV_CLEAR), 0);
    struct kevent ev[2];
    EXPECT_EQ(Wait(ev, 2, 0), 0);
    // NOTE_FFCOPY stores the low flag bits, here 0x5, which the report then returns in fflags.
    ASSERT_EQ(Change(7, EVFILT_USER, 0, NOTE_TRIGGER | NOTE_FFCOPY | 0x5), 0);
    ASSERT_EQ(Wait(ev, 2, 1000), 1);
    EXPECT_EQ(ev[0].ident, 7u);
    EXPECT_EQ(ev[0].filter, EVFILT_USER);
    EXPECT_EQ(ev[0].fflags, 0x5u);
    EXPECT_EQ(Wait(ev, 2, 0), 0);                           // cleared by the report
    EXPECT_EQ(Change(8, EVFILT_USER, 0, NOTE_TRIGGER), -1); // never added
}

TEST_F(Kq, ProcessExit)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Keeps the child alive long enough for the parent to register it.
        usleep(50000);
        // Leaves without running the exit handlers or the test framework's code inherited from the
        // parent.
        _exit(3);
    }
    ASSERT_EQ(Change(uintptr_t(child), EVFILT_PROC, EV_ADD, NOTE_EXIT), 0);
    struct kevent ev[1];
    ASSERT_EQ(Wait(ev, 1, 5000), 1);
    EXPECT_EQ(ev[0].ident, uintptr_t(child));
    EXPECT_EQ(ev[0].filter, EVFILT_PROC);
    EXPECT_EQ(ev[0].fflags & NOTE_EXIT, NOTE_EXIT);
    EXPECT_TRUE(WIFEXITED(int(ev[0].data)));
    EXPECT_EQ(WEXITSTATUS(int(ev[0].data)), 3);
    int status = 0;
    // The exit event does not reap the child, so waitpid still finds it.
    EXPECT_EQ(waitpid(child, &status, 0), child);
    // One report only: the registration is gone.
    EXPECT_EQ(Change(uintptr_t(child), EVFILT_PROC, EV_DELETE), -1);
}

} // namespace
