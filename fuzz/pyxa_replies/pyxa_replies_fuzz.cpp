// A Pyxa camera's "get_settings" replies and settings notifications through their readers, the
// index ranges they carry, and the handshake's step after each. The first byte sets the
// handshake's state. No client, thread or Qt object takes part.

#include "control/Handshake.h"
#include "control/PyxaReplies.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

using namespace cameraman;

namespace {

// The ranges a reply carries either fit the camera tables or are refused, never read past them.
void CheckRanges(const SIndexList& shutters, const SIndexList& isos)
{
    try {
        const SExposureBounds bounds = ExposureBounds(shutters.range);
        if (bounds.min > bounds.max && shutters.range.first <= shutters.range.last)
            std::abort();
    } catch (const std::out_of_range&) {
    }
    try {
        CheckIsoRange(isos.range);
    } catch (const std::out_of_range&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    SHandshakeState state;
    state.unlockState = data[0] & 0x03;
    state.force = (data[0] & 0x04) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    rapidjson::Document reply;
    reply.Parse(text.c_str());
    if (reply.HasParseError() || !reply.IsObject())
        return 0;

    // A camera value outside the tables refuses the whole message, as the worker does.
    try {
        const SPyxaSettingsReply settings = ReadPyxaSettingsReply(reply);
        if (settings.frameRate && !settings.valid)
            std::abort(); // only a valid reply continues the handshake
        if (settings.lensStatus && !settings.lensStatus->complete && settings.valid)
            std::abort();
        CheckRanges(settings.shutterList, settings.isoList);
        SHandshakeState read = state;
        read.uvcMode = settings.modes.uvc.value_or(false);
        read.ndiMode = settings.modes.ndi.value_or(false);
        read.srtMode = settings.modes.srt.value_or(false);
        (void)NextHandshakeStep(EHandshakeEvent::SettingsRead, settings.valid, read);
    } catch (const std::out_of_range&) {
    }
    try {
        const SPyxaNotification notification = ReadPyxaNotification(reply);
        CheckRanges(notification.shutterList, notification.isoList);
        SHandshakeState reported = state;
        reported.uvcMode = notification.modes.uvc.value_or(false);
        reported.ndiMode = notification.modes.ndi.value_or(false);
        reported.srtMode = notification.modes.srt.value_or(false);
        const SHandshakeStep step = NextHandshakeStep(EHandshakeEvent::ModesReported, true, reported);
        if (step.action == EHandshakeAction::SetTime && notification.modes.Any() &&
            (reported.uvcMode || reported.ndiMode || reported.srtMode))
            std::abort(); // a camera that kept a mode on never gets the time set
    } catch (const std::out_of_range&) {
    }
    return 0;
}
