#pragma once

// When a camera gets a password, which certificate it must show for it, and when a stored
// password is kept, saved or deleted: one pure decision per event of one camera, in the manner of
// the connect handshake. The camera list keeps each camera's `SCredentialState`, reads the
// keychain and settings for the input, and carries the step's actions out in their order; the
// policy touches nothing itself. Main thread, like the camera list.
//
// The rules:
// - Trust on first use. A stored password goes out only with the certificate pin it was saved
//   with; the session refuses any other certificate before the password is sent. A typed
//   password goes to the camera the user sees, whatever certificate it shows, and when it is
//   accepted it is saved (if the user asked to remember it) with the certificate it was accepted
//   by.
// - Pin mismatch. The camera shows another certificate than the stored password's: the session
//   is ended, no automatic connection follows, and the user is asked for a password; the stored
//   one stays.
// - Deletion. A stored password is deleted when the camera it is pinned to refuses it (and the
//   user is asked without a password shown as refused), or when the user cancels or empties the
//   password prompt. A camera refusing a typed password deletes nothing; the sheet shows that
//   password as refused.
// - A camera in use by another client or session ends only an automatic connection; a manual one
//   is left to the session's error report.

#include <QByteArray>
#include <QString>

#include <vector>

namespace shell {

enum class ECredentialEvent
{
    ConnectRequested, // Connect, an automatic connection or a Yes to a question, on a camera free to connect
    CertificateSeen,  // the camera presented its certificate; no password has gone out yet
    Authorized,       // the camera's answer to "authorize"
    PasswordAnswered, // the user closed the password sheet
};

enum class ECredentialAction
{
    StartSession,       // start the camera's session with the step's password, held to the step's pin
    AskPassword,        // open the password sheet, showing the step's `rejected` as refused (empty: none)
    EndSession,         // discard the camera's session
    ForgetLastUsed,     // the camera is no longer the one to reconnect automatically
    SavePassword,       // store the step's password bound to the step's pin
    DeletePassword,     // delete the stored password
    ForgetPrompt,       // the password prompt is over
    RestoreButton,      // the row's button goes back to Connect, or to busy when the camera is busy
    CertificateChanged, // the camera showed another certificate than its stored password's (logged)
};

// What a camera's session was last started with.
enum class ECredentialSent
{
    Nothing, // no password, or the session's password is no longer in question
    Stored,  // the stored password, held to `sentPin`
    Typed,   // a typed password, to whichever certificate the camera shows
};

// One camera's credential state, kept by the camera list between events.
struct SCredentialState
{
    ECredentialSent sent = ECredentialSent::Nothing;
    QByteArray sentPin; // with Stored: the pin the session holds the camera to
    QByteArray seenPin; // the certificate the camera presented last; empty before the first
};

struct SCredentialInput
{
    ECredentialEvent event = ECredentialEvent::ConnectRequested;

    // ConnectRequested: the camera asks for a password.
    bool passwordProtected = false;
    // ConnectRequested and Authorized, when `NeedsStoredPassword`: what the keychain holds for the
    // camera (a null or empty password when nothing usable, the keychain failing included).
    QString storedPassword;
    QByteArray storedPin;
    // ConnectRequested and CertificateSeen: a password sheet is open for the camera, or its typed
    // password awaits the camera's answer.
    bool promptPending = false;

    // CertificateSeen: the public-key hash of the certificate.
    QByteArray certificate;

    // Authorized: the camera's "error_code", the password it answered about, whether the
    // connection was automatic, and whether the user asks for passwords to be remembered.
    int code = 0;
    QString password;
    bool autoConnect = false;
    bool remember = false;

    // PasswordAnswered: the sheet was accepted, with the password typed (`password`).
    bool accepted = false;
};

struct SCredentialStep
{
    std::vector<ECredentialAction> actions; // in the order to carry out
    QString password;                       // StartSession, SavePassword
    QByteArray pin;                         // StartSession (empty: trust the first certificate), SavePassword
    QString rejected;                       // AskPassword
    SCredentialState state;                 // the camera's state after the step

    bool Has(ECredentialAction action) const;
};

// Whether the decision on `input` reads the stored password: the caller fills `storedPassword`
// and `storedPin` only then, so that the keychain is asked no more often than needed.
bool NeedsStoredPassword(const SCredentialInput& input);

SCredentialStep NextCredentialStep(const SCredentialInput& input, const SCredentialState& state);

} // namespace shell
