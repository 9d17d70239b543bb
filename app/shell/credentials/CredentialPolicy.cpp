/*
 * Turns one event and a camera's state into the actions to carry out and the state to keep.
 * `NextCredentialStep` copies the state into the step and lets one helper per event change what
 * that event affects, so an event with nothing to do hands the state back as it was. The caller
 * passes the returned state in with the camera's next event; that is how a certificate or an
 * answer is matched to the password the session was started with.
 */
#include "shell/credentials/CredentialPolicy.h"

#include "control/CameraTables.h"

#include <algorithm>

namespace shell {

namespace {

using A = ECredentialAction;

// The pin goes into the state as well as the step, for `CertificateSeen` to compare with later.
// `seenPin` stays as it was until the new session shows its certificate.
void StartSession(SCredentialStep& step, ECredentialSent sent, const QString& password, const QByteArray& pin)
{
    step.actions.push_back(A::StartSession);
    step.password = password;
    step.pin = pin;
    step.state.sent = sent;
    step.state.sentPin = pin;
}

void Connect(const SCredentialInput& input, SCredentialStep& step)
{
    if (!input.passwordProtected) {
        // Also clears a leftover Stored state, so that this session's certificate is not held
        // against an old pin.
        StartSession(step, ECredentialSent::Nothing, QString(), QByteArray());
        return;
    }
    if (!input.storedPassword.isEmpty()) {
        StartSession(step, ECredentialSent::Stored, input.storedPassword, input.storedPin);
        return;
    }
    if (!input.promptPending)
        step.actions.push_back(A::AskPassword);
}

void CertificateSeen(const SCredentialInput& input, const SCredentialState& state, SCredentialStep& step)
{
    // Recorded before the early return, since `Authorized` takes the pin to save from here.
    step.state.seenPin = input.certificate;
    if (state.sent != ECredentialSent::Stored || state.sentPin == input.certificate)
        return;
    // The session has refused this certificate before the stored password went out; only the
    // user may give this camera a password now, and an automatic connection would be refused again.
    step.state.sent = ECredentialSent::Nothing;
    // With `sent` no longer Stored, a late refusal from the ended session cannot lead to
    // DeletePassword.
    step.state.sentPin.clear();
    step.actions = {A::CertificateChanged, A::ForgetLastUsed, A::EndSession};
    if (!input.promptPending)
        step.actions.push_back(A::AskPassword);
}

void Authorized(const SCredentialInput& input, const SCredentialState& state, SCredentialStep& step)
{
    switch (input.code) {
    case cameraman::c_errorNone:
        if (input.remember && !input.password.isEmpty()) {
            step.actions.push_back(A::SavePassword);
            step.password = input.password;
            // Relies on CertificateSeen having come before the answer; the input itself carries no
            // certificate for this event.
            step.pin = state.seenPin;
        }
        step.actions.push_back(A::ForgetPrompt);
        break;
    case cameraman::c_errorClientInUse:
    case cameraman::c_errorSessionRunning:
        if (input.autoConnect)
            step.actions = {A::RestoreButton, A::EndSession};
        break;
    case cameraman::c_errorUnauthorized:
        step.actions.push_back(A::EndSession);
        step.rejected = input.password;
        // Only the camera the stored password is pinned to may have it deleted by refusing it.
        if (!input.storedPassword.isEmpty() && state.sent == ECredentialSent::Stored) {
            step.actions.push_back(A::DeletePassword);
            // A stored password's refusal opens an empty sheet, whereas a typed "wrong" is shown
            // there as refused.
            step.rejected.clear();
        }
        step.actions.push_back(A::AskPassword);
        step.state.sent = ECredentialSent::Nothing;
        step.state.sentPin.clear();
        break;
    default:
        break;
    }
}

void PasswordAnswered(const SCredentialInput& input, SCredentialStep& step)
{
    // An empty password counts as a cancel even when the sheet was accepted.
    if (input.accepted && !input.password.isEmpty()) {
        StartSession(step, ECredentialSent::Typed, input.password, QByteArray());
        return;
    }
    step.actions = {A::ForgetPrompt, A::DeletePassword, A::EndSession, A::ForgetLastUsed};
}

} // namespace

bool SCredentialStep::Has(ECredentialAction action) const
{
    return std::find(actions.begin(), actions.end(), action) != actions.end();
}

bool NeedsStoredPassword(const SCredentialInput& input)
{
    // Mirrors where `Connect` and `Authorized` read `storedPassword`; a new read there needs a
    // case here, or it finds the field unfilled.
    switch (input.event) {
    case ECredentialEvent::ConnectRequested:
        return input.passwordProtected;
    case ECredentialEvent::Authorized:
        return input.code == cameraman::c_errorUnauthorized;
    default:
        return false;
    }
}

SCredentialStep NextCredentialStep(const SCredentialInput& input, const SCredentialState& state)
{
    SCredentialStep step;
    step.state = state;
    switch (input.event) {
    case ECredentialEvent::ConnectRequested:
        Connect(input, step);
        break;
    case ECredentialEvent::CertificateSeen:
        CertificateSeen(input, state, step);
        break;
    case ECredentialEvent::Authorized:
        Authorized(input, state, step);
        break;
    case ECredentialEvent::PasswordAnswered:
        PasswordAnswered(input, step);
        break;
    }
    return step;
}

} // namespace shell
