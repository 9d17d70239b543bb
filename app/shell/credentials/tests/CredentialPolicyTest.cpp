/*
 * Checks the credential policy as a table of rows, each with an input, the state before it and the
 * expected step written as one line of text. Small builders fill in the fields of one event, and
 * `Describe` renders the step's actions, the data they carry and the state after, so one string
 * comparison covers order, data and state together. A second test checks which events ask for the
 * stored password. The policy is a pure function, so no camera, keychain or window is needed.
 */
#include "shell/credentials/CredentialPolicy.h"

#include "control/CameraTables.h"

#include <gtest/gtest.h>

#include <string>

using namespace shell;
using namespace cameraman;

namespace {

using E = ECredentialEvent;
using Sent = ECredentialSent;

// Null and empty both print as "-", so the table does not tell them apart.
std::string Text(const QString& s)
{
    return s.isEmpty() ? "-" : s.toStdString();
}

// The pins in these tests are short letters such as "P", which can be printed as they are.
std::string Text(const QByteArray& b)
{
    return b.isEmpty() ? "-" : b.toStdString();
}

// "StartSession(secret,P) | Stored P -": the actions with what they carry, then the state after
// (what was sent, its pin, the certificate seen).
std::string Describe(const SCredentialStep& step)
{
    // Indexed by the enumerator's value, so the names must stay in the order of
    // `ECredentialAction`; an enumerator inserted there without a name here would shift the ones
    // after it.
    static const char* const actions[] = {"StartSession",   "AskPassword",   "EndSession",
                                          "ForgetLastUsed", "SavePassword",  "DeletePassword",
                                          "ForgetPrompt",   "RestoreButton", "CertificateChanged"};
    // Indexed in the same way, in the order of `ECredentialSent`.
    static const char* const sent[] = {"Nothing", "Stored", "Typed"};
    std::string out;
    for (ECredentialAction a : step.actions) {
        out += actions[static_cast<int>(a)];
        // Data is printed only beside an action that uses it. A password left in a step without
        // StartSession or SavePassword would not show.
        if (a == ECredentialAction::StartSession || a == ECredentialAction::SavePassword)
            out += "(" + Text(step.password) + "," + Text(step.pin) + ")";
        if (a == ECredentialAction::AskPassword)
            out += "(" + Text(step.rejected) + ")";
        // Each action brings its own trailing space, so a step without actions starts directly
        // with the bar: "| Typed - P" means no actions, a typed password sent, no pin held to, and
        // certificate P seen.
        out += " ";
    }
    return out + "| " + sent[static_cast<int>(step.state.sent)] + " " + Text(step.state.sentPin) + " " +
           Text(step.state.seenPin);
}

// For `stored`, nullptr gives a null string and "" an empty one. The table uses both, because the
// policy must ask for a password in either case.
SCredentialInput Connect(bool passwordProtected, const char* stored = nullptr, const char* pin = "",
                         bool pending = false)
{
    SCredentialInput in;
    in.event = E::ConnectRequested;
    in.passwordProtected = passwordProtected;
    in.storedPassword = stored ? QString(stored) : QString();
    in.storedPin = pin;
    in.promptPending = pending;
    return in;
}

SCredentialInput Certificate(const char* certificate, bool pending = false)
{
    SCredentialInput in;
    in.event = E::CertificateSeen;
    in.certificate = certificate;
    in.promptPending = pending;
    return in;
}

// `password` is the one the camera answered about and `stored` the one in the keychain. They are
// separate so that a row can have a typed password refused while another is stored. The defaults
// describe a manual connection, nothing to remember and nothing stored.
SCredentialInput Authorized(int code, const char* password, bool autoConnect = false, bool remember = false,
                            const char* stored = nullptr)
{
    SCredentialInput in;
    in.event = E::Authorized;
    in.code = code;
    in.password = password;
    in.autoConnect = autoConnect;
    in.remember = remember;
    in.storedPassword = stored ? QString(stored) : QString();
    return in;
}

SCredentialInput Answer(bool accepted, const char* password)
{
    SCredentialInput in;
    in.event = E::PasswordAnswered;
    in.accepted = accepted;
    in.password = password;
    return in;
}

// Filled by position. Both pins have the same type, so swapping them would still compile and only
// change what the row means.
SCredentialState State(Sent sent, const char* sentPin = "", const char* seenPin = "")
{
    return {sent, sentPin, seenPin};
}

} // namespace

// Two rows traced. "Typed password refused, another one stored" has "secret" in the keychain but
// Typed in the state, so the delete branch is passed over and `rejected` keeps "typed":
// "EndSession AskPassword(typed) | Nothing - Q". "Accepted, remembered" saves "typed" with Q,
// which can only come from the state's `seenPin`, as the input names no certificate.
TEST(CredentialPolicy, NextStepForEveryEvent)
{
    struct Case
    {
        const char* name;
        SCredentialInput input;
        SCredentialState state;
        // What `Describe` must return, character for character, spaces included.
        const char* step;
    } const cases[] = {
        // Connect: a stored password goes only with its pin; without one the user is asked, once.
        {"no password needed", Connect(false), State(Sent::Stored, "P"), "StartSession(-,-) | Nothing - -"},
        {"stored password", Connect(true, "secret", "P"), {}, "StartSession(secret,P) | Stored P -"},
        {"nothing stored", Connect(true), {}, "AskPassword(-) | Nothing - -"},
        {"stored item without data", Connect(true, ""), {}, "AskPassword(-) | Nothing - -"},
        {"nothing stored, prompt open", Connect(true, nullptr, "", true), {}, "| Nothing - -"},

        // Certificates: trusted on first use; another than the stored password's ends the session.
        {"first certificate, typed password", Certificate("P"), State(Sent::Typed), "| Typed - P"},
        {"first certificate, no password", Certificate("P"), {}, "| Nothing - P"},
        {"the stored password's certificate", Certificate("P"), State(Sent::Stored, "P"), "| Stored P P"},
        {"another certificate than the stored password's", Certificate("Q"), State(Sent::Stored, "P", "P"),
         "CertificateChanged ForgetLastUsed EndSession AskPassword(-) | Nothing - Q"},
        {"another certificate, prompt open", Certificate("Q", true), State(Sent::Stored, "P"),
         "CertificateChanged ForgetLastUsed EndSession | Nothing - Q"},

        // Accepted: saved with the certificate it was accepted by, when the user asks to remember.
        {"accepted, remembered", Authorized(c_errorNone, "typed", false, true), State(Sent::Typed, "", "Q"),
         "SavePassword(typed,Q) ForgetPrompt | Typed - Q"},
        {"accepted, not remembered", Authorized(c_errorNone, "typed", false, false),
         State(Sent::Typed, "", "Q"), "ForgetPrompt | Typed - Q"},
        {"accepted without a password", Authorized(c_errorNone, "", false, true),
         State(Sent::Nothing, "", "Q"), "ForgetPrompt | Nothing - Q"},

        // In use elsewhere: only an automatic connection is undone.
        {"client in use, automatic",
         Authorized(c_errorClientInUse, "", true),
         {},
         "RestoreButton EndSession | Nothing - -"},
        {"session running, automatic",
         Authorized(c_errorSessionRunning, "", true),
         {},
         "RestoreButton EndSession | Nothing - -"},
        {"session running, manual", Authorized(c_errorSessionRunning, "", false), {}, "| Nothing - -"},
        {"client in use, manual", Authorized(c_errorClientInUse, "", false), {}, "| Nothing - -"},

        // Refused: the stored password is deleted only when the camera it is pinned to refused it.
        {"stored password refused by its camera", Authorized(c_errorUnauthorized, "old", false, false, "old"),
         State(Sent::Stored, "P", "P"), "EndSession DeletePassword AskPassword(-) | Nothing - P"},
        {"typed password refused, another one stored",
         Authorized(c_errorUnauthorized, "typed", false, false, "secret"), State(Sent::Typed, "", "Q"),
         "EndSession AskPassword(typed) | Nothing - Q"},
        {"typed password refused, nothing stored", Authorized(c_errorUnauthorized, "wrong"),
         State(Sent::Typed, "", "Q"), "EndSession AskPassword(wrong) | Nothing - Q"},
        {"stored password refused, deleted meanwhile", Authorized(c_errorUnauthorized, "old"),
         State(Sent::Stored, "P", "P"), "EndSession AskPassword(old) | Nothing - P"},
        {"another error code", Authorized(5, "pw", true, true, "pw"), State(Sent::Stored, "P", "P"),
         "| Stored P P"},

        // The user's answer: a typed password trusts the camera shown; a cancel forgets everything.
        {"typed", Answer(true, "typed"), State(Sent::Stored, "P", "P"), "StartSession(typed,-) | Typed - P"},
        {"accepted empty", Answer(true, ""), State(Sent::Stored, "P"),
         "ForgetPrompt DeletePassword EndSession ForgetLastUsed | Stored P -"},
        {"cancelled",
         Answer(false, "typed"),
         {},
         "ForgetPrompt DeletePassword EndSession ForgetLastUsed | Nothing - -"},
    };
    // Each row starts from its own state and none feeds the next, so rows can be added or moved
    // freely. A failure prints the row's name and the loop goes on to the others.
    for (const Case& c : cases)
        EXPECT_EQ(Describe(NextCredentialStep(c.input, c.state)), c.step) << c.name;
}

TEST(CredentialPolicy, TheKeychainIsReadOnlyWhereTheDecisionNeedsIt)
{
    EXPECT_TRUE(NeedsStoredPassword(Connect(true)));
    EXPECT_FALSE(NeedsStoredPassword(Connect(false)));
    EXPECT_TRUE(NeedsStoredPassword(Authorized(c_errorUnauthorized, "pw")));
    // Of the camera's answers only the refusal needs the keychain. The value 5 takes the policy's
    // default branch, as in the table's "another error code" row.
    for (int code : {c_errorNone, c_errorClientInUse, c_errorSessionRunning, 5})
        EXPECT_FALSE(NeedsStoredPassword(Authorized(code, "pw"))) << code;
    EXPECT_FALSE(NeedsStoredPassword(Certificate("P")));
    EXPECT_FALSE(NeedsStoredPassword(Answer(true, "pw")));
}
