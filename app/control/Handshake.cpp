/*
 * Maps an event, its success and the client's state to one action and the unlock state that
 * follows. The step starts as one that changes nothing, so a case that breaks early leaves the
 * state as it was. The caller has to store the returned unlock state and spent consent, because
 * nothing is written back here.
 */
#include "control/Handshake.h"

namespace cameraman {

SHandshakeStep NextHandshakeStep(EHandshakeEvent event, bool success, const SHandshakeState& state)
{
    SHandshakeStep step = NoHandshakeStep(state);
    const bool anyMode = state.uvcMode || state.ndiMode || state.srtMode;
    // A requested unlock does not count yet: until the switch-off is sent, reported modes decide
    // nothing.
    const bool unlocking = state.unlockState == c_unlockSent || state.unlockState == c_unlockAccepted;
    switch (event) {
    case EHandshakeEvent::Authorized:
        if (success)
            step.action = EHandshakeAction::GetSettings;
        break;
    case EHandshakeEvent::IdentityRead:
        if (success)
            step.action = EHandshakeAction::ConnectionDone;
        break;
    case EHandshakeEvent::SettingsRead:
        if (!success)
            break;
        if (!anyMode && !state.force) {
            step.unlockState = c_unlockIdle;
            step.action = EHandshakeAction::SetTime;
        } else if (!anyMode) {
            step.action = EHandshakeAction::DisconnectOthers;
        } else if (!state.force) {
            step.action = EHandshakeAction::GiveUp;
        } else {
            // With force and NDI on, the state runs 3, then 1 when set_settings is built, 2 on
            // acceptance and 0 once all modes are reported off.
            step.unlockState = c_unlockRequested;
            step.forceSpent = true;
            step.action = EHandshakeAction::SwitchModesOff;
        }
        break;
    case EHandshakeEvent::OthersDisconnected:
        step.unlockState = c_unlockIdle;
        step.action = EHandshakeAction::SetTime;
        break;
    case EHandshakeEvent::ModesReported:
        if (!unlocking)
            break;
        step.unlockState = anyMode ? c_unlockRequested : c_unlockIdle;
        step.action = anyMode ? EHandshakeAction::Fail : EHandshakeAction::SetTime;
        break;
    case EHandshakeEvent::ModesWritten:
        // A late result is ignored: the notification may have come first and already set the state
        // to idle.
        if (state.unlockState != c_unlockSent)
            break;
        step.unlockState = success ? c_unlockAccepted : c_unlockRequested;
        step.action = success ? EHandshakeAction::None : EHandshakeAction::Fail;
        break;
    case EHandshakeEvent::TimeSet:
        if (success)
            step.action = EHandshakeAction::ConnectionDone;
        break;
    }
    return step;
}

} // namespace cameraman
