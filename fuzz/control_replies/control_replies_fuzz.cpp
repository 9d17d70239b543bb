// Every frame a camera may send, through the readers that the reply worker and the Tallyset and
// Ostrek handlers use, and then through the handshake's next step: the message lookup, the
// result status, the media-session result, the identity and the NDI notification. The first
// byte sets the handshake's state. No client, thread or Qt object takes part.

#include "control/Handshake.h"
#include "control/Messages.h"
#include "control/Replies.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace cameraman;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    SHandshakeState state;
    state.unlockState = data[0] & 0x03;
    state.force = (data[0] & 0x04) != 0;
    state.uvcMode = (data[0] & 0x08) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    rapidjson::Document reply;
    unsigned code = c_messageCodeCount;
    std::string error;
    if (!GetJsonCommanCode(text.c_str(), reply, code, error))
        return 0;

    const SResultStatus status = ReadResultStatus(reply);
    if (!status.success && status.errorCode == 0)
        std::abort(); // a failure always carries a code
    const SStartSessionReply started = ReadStartSessionReply(reply);
    if (started.complete && started.syncPort == 0)
        std::abort();
    if (started.actualEncoder > 3)
        std::abort();
    (void)ReadProtocolVersion(reply);
    const SIdentityReply identity =
        ReadIdentityReply(reply, (data[0] & 0x10) ? g_ostrekIdentity : g_tallysetIdentity);
    if (!identity.complete && !identity.id.empty())
        std::abort();
    if (const std::optional<bool> ndi = ReadNdiMode(reply))
        state.ndiMode = *ndi;

    for (EHandshakeEvent event :
         {EHandshakeEvent::Authorized, EHandshakeEvent::IdentityRead, EHandshakeEvent::SettingsRead,
          EHandshakeEvent::OthersDisconnected, EHandshakeEvent::ModesReported, EHandshakeEvent::ModesWritten,
          EHandshakeEvent::TimeSet}) {
        const SHandshakeStep step = NextHandshakeStep(event, status.success, state);
        if (step.unlockState < c_unlockIdle || step.unlockState > c_unlockRequested)
            std::abort();
        if (step.forceSpent && !state.force)
            std::abort(); // only the owner's consent switches the camera's modes off
    }
    return 0;
}
