// Test knobs of the SystemExtensions layer. Each may also be set for a whole process through the
// environment: PYXA_SYSEXT_FAIL_CODE (1 to 13: every request fails with that code),
// PYXA_SYSEXT_NEEDS_APPROVAL=1 (activations wait for ApprovePending), PYXA_SYSEXT_NEEDS_REBOOT=1
// (activations and deactivations complete after a reboot: the store changes, the camera service
// is not told and acts on it when it next starts).
#pragma once

#include <string>

namespace pyxa_sysext {

struct TestKnobs
{
    long failCode = 0;
    bool needsApproval = false;
    bool needsReboot = false;
};

void SetTestKnobs(const TestKnobs& knobs);
// Back to the environment's knobs.
void ResetTestKnobs();
// The user approves the extension: its activations waiting for approval go on. False when none
// waits.
bool ApprovePending(const std::string& identifier);

} // namespace pyxa_sysext
