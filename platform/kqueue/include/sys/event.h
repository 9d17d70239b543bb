// Kernel event queues: register interest in descriptors, processes and user events, then wait
// for any of them.
#pragma once

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kevent
{
    uintptr_t ident; // descriptor, process id or user event identifier
    int16_t filter;
    uint16_t flags;
    uint32_t fflags;
    intptr_t data;
    void* udata;
};

#define EV_SET(kevp, a, b, c, d, e, f)                                                                       \
    do {                                                                                                     \
        struct kevent* __kevp__ = (kevp);                                                                    \
        __kevp__->ident = (a);                                                                               \
        __kevp__->filter = (b);                                                                              \
        __kevp__->flags = (c);                                                                               \
        __kevp__->fflags = (d);                                                                              \
        __kevp__->data = (e);                                                                                \
        __kevp__->udata = (f);                                                                               \
    } while (0)

// Filters
#define EVFILT_READ (-1)
#define EVFILT_WRITE (-2)
#define EVFILT_PROC (-5)
#define EVFILT_USER (-10)

// Actions and flags
#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_ENABLE 0x0004
#define EV_DISABLE 0x0008
#define EV_ONESHOT 0x0010
#define EV_CLEAR 0x0020
#define EV_RECEIPT 0x0040
#define EV_ERROR 0x4000
#define EV_EOF 0x8000

// EVFILT_PROC
#define NOTE_EXIT 0x80000000U

// EVFILT_USER
#define NOTE_FFNOP 0x00000000U
#define NOTE_FFAND 0x40000000U
#define NOTE_FFOR 0x80000000U
#define NOTE_FFCOPY 0xc0000000U
#define NOTE_FFCTRLMASK 0xc0000000U
#define NOTE_FFLAGSMASK 0x00ffffffU
#define NOTE_TRIGGER 0x01000000U

int kqueue(void);

// Applies the changes in order, then waits up to the time-out (none: for ever) for at most
// nevents events. A failed change is returned as an EV_ERROR event (errno in data) when there is
// room, otherwise the call fails with that errno. nevents 0 returns after the changes.
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist, int nevents,
           const struct timespec* timeout);

#ifdef __cplusplus
}
#endif
