#pragma once

// The connect handshake after the TLS connection, as one pure decision: given what a reply or
// notification told and the client's state, the next step. The reply worker and the family
// handlers both call it and carry its step out; it touches nothing itself.
//
// Authorized -> ask for the settings (the identity, for the Tallyset and Ostrek families).
// Identity read -> connected. The Pyxa family's full settings read -> set the time, or first
// disconnect the other clients when the owner agreed to, or first switch the camera's exclusive
// modes (UVC, NDI, SRT) off when it agreed to (the unlock step), or give up when it did not.
// Unlock step: requested, the switch-off sent, the camera accepted it; the camera's
// notification of its modes ends it (all off -> set the time) or fails it.
// Time set -> connected.

namespace cameraman {

enum class EHandshakeEvent
{
    Authorized,         // a successful "authorize_result"
    IdentityRead,       // a Tallyset or Ostrek camera's complete identity
    SettingsRead,       // a Pyxa camera's full settings, frame rate included
    OthersDisconnected, // "other_clients_disconnected_notification"
    ModesReported,      // a notification naming exclusive modes, with the modes applied
    ModesWritten,       // "set_settings_result"
    TimeSet,            // "set_time_result"
};

enum class EHandshakeAction
{
    None,
    GetSettings,      // send "get_settings"
    SetTime,          // send "set_time"
    DisconnectOthers, // send "disconnect_other_clients"
    SwitchModesOff,   // send "set_settings" with the modes switched off
    ConnectionDone,   // the client is connected
    GiveUp,           // end the connection without a text
    Fail,             // the message fails with the text "Error", which ends the connection
};

// The unlock states. "set_settings" moves c_unlockRequested to c_unlockSent as it adds the
// modes to switch off (CommandBodies.h).
constexpr int c_unlockIdle = 0;
constexpr int c_unlockSent = 1;
constexpr int c_unlockAccepted = 2;
constexpr int c_unlockRequested = 3;

struct SHandshakeState
{
    int unlockState = c_unlockIdle;
    bool force = false; // the owner agreed to interrupt the camera's other activities
    bool uvcMode = false;
    bool ndiMode = false;
    bool srtMode = false;
};

struct SHandshakeStep
{
    EHandshakeAction action = EHandshakeAction::None;
    int unlockState = c_unlockIdle; // the state after the step
    bool forceSpent = false;        // switching the modes off used the owner's consent up
};

// `success`: whether the message itself succeeded (the results' status).
SHandshakeStep NextHandshakeStep(EHandshakeEvent event, bool success, const SHandshakeState& state);

// The step that changes nothing.
inline SHandshakeStep NoHandshakeStep(const SHandshakeState& state)
{
    SHandshakeStep step;
    step.unlockState = state.unlockState;
    return step;
}

} // namespace cameraman
