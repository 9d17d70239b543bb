#pragma once

// Whole fake cameras for the settings page's tests and screenshots: a device with a control of
// each given identifier, each with a plausible value and range of the type a network or a USB
// camera gives it.

#include "FakeCamera.h"

#include <optional>
#include <vector>

namespace settingstest {

// Every control a page can show, the firmware version included.
std::vector<ControlId> AllControls();
// The controls of a typical network camera and of a typical USB camera.
std::vector<ControlId> NetworkControls();
std::vector<ControlId> UsbControls();

// A control as a network or a USB camera has it.
std::shared_ptr<FakeControl> MakeControl(ControlId id, bool network);

// A camera with those controls; without a firmware version its control 14 refuses to be read.
std::shared_ptr<FakeDevice> MakeCamera(bool network, std::optional<FirmwareVersionControl> firmware,
                                       const std::vector<ControlId>& ids = AllControls());

// The control of that identifier of a fake camera.
std::shared_ptr<FakeControl> ControlOf(const FakeDevice& device, ControlId id);

} // namespace settingstest
