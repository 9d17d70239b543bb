/*
 * Walks through the table of connection steps: an event, its success flag and the current state go
 * in, and the next action, the new unlock state and a flag for spent consent come out. The
 * function is called afresh for each row, so no state carries over between cases. The unlock path
 * runs from requested through sent to accepted and returns to idle once the modes are off.
 */
#include "control/Handshake.h"

#include <gtest/gtest.h>

using namespace cameraman;

TEST(Handshake, NextStepForEveryEvent)
{
    using A = EHandshakeAction;
    using E = EHandshakeEvent;
    struct Case
    {
        const char* name;
        // A mode report counts only while a switch-off is sent or accepted; in the requested state
        // it causes no action. It may arrive before the reply to the write, which is why
        // c_unlockSent also leads straight to SetTime.
        E event;
        // A refused switch-off fails and returns to requested, but the same refusal while idle is
        // ignored, since it belongs to an ordinary settings write.
        bool success;
        SHandshakeState state;
        A action;
        // Reading settings with no mode on resets a leftover accepted state to idle. With consent
        // the reset waits until the other clients are disconnected.
        int unlockAfter;
        // Set in the single case where consent is used to switch modes off, so one consent does
        // not cover a later attempt.
        bool forceSpent;
    } const cases[] = {
        {"authorized", E::Authorized, true, {}, A::GetSettings, c_unlockIdle, false},
        {"identity read", E::IdentityRead, true, {}, A::ConnectionDone, c_unlockIdle, false},
        {"settings, no mode",
         E::SettingsRead,
         true,
         {c_unlockAccepted, false},
         A::SetTime,
         c_unlockIdle,
         false},
        {"settings, no mode, consent",
         E::SettingsRead,
         true,
         {c_unlockAccepted, true},
         A::DisconnectOthers,
         c_unlockAccepted,
         false},
        {"settings, mode on",
         E::SettingsRead,
         true,
         {c_unlockIdle, false, false, true},
         A::GiveUp,
         c_unlockIdle,
         false},
        {"settings, mode on, consent",
         E::SettingsRead,
         true,
         {c_unlockIdle, true, false, false, true},
         A::SwitchModesOff,
         c_unlockRequested,
         true},
        {"others disconnected",
         E::OthersDisconnected,
         true,
         {c_unlockAccepted},
         A::SetTime,
         c_unlockIdle,
         false},
        {"modes off while unlocking",
         E::ModesReported,
         true,
         {c_unlockSent},
         A::SetTime,
         c_unlockIdle,
         false},
        {"a mode kept on",
         E::ModesReported,
         true,
         {c_unlockAccepted, false, true},
         A::Fail,
         c_unlockRequested,
         false},
        {"modes outside the unlock step",
         E::ModesReported,
         true,
         {c_unlockRequested},
         A::None,
         c_unlockRequested,
         false},
        {"switch-off accepted", E::ModesWritten, true, {c_unlockSent}, A::None, c_unlockAccepted, false},
        {"switch-off refused", E::ModesWritten, false, {c_unlockSent}, A::Fail, c_unlockRequested, false},
        {"settings written outside the step",
         E::ModesWritten,
         false,
         {c_unlockIdle},
         A::None,
         c_unlockIdle,
         false},
        {"time set", E::TimeSet, true, {}, A::ConnectionDone, c_unlockIdle, false},
        {"time refused", E::TimeSet, false, {}, A::None, c_unlockIdle, false},
    };
    for (const Case& c : cases) {
        const SHandshakeStep step = NextHandshakeStep(c.event, c.success, c.state);
        EXPECT_EQ(step.action, c.action) << c.name;
        EXPECT_EQ(step.unlockState, c.unlockAfter) << c.name;
        EXPECT_EQ(step.forceSpent, c.forceSpent) << c.name;
    }
}
