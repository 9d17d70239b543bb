// Stand-in extensions of the client calls.
#pragma once

#include <CoreMediaIO/CMIOHardwareObject.h>

#include <cstddef>
#include <string>

namespace pyxa_cmio {

// The reason the device gave for the calling thread's last refused call, when it gave one
// ("Stream already exists"); empty otherwise. Each call that reaches a device resets it.
std::string LastErrorDescription();

// Forgets the connection to the camera service and every listener and queue of this process, so
// that the next call connects again (to the runtime folder then set). For tests that start a
// service of their own.
void ResetClientForTest();

} // namespace pyxa_cmio

typedef struct CMIOHardwarePlugInInterface** CMIOHardwarePlugInRef;

namespace pyxa_cmio {

// The host of camera plug-ins in this process. Unless a program calls LoadDALPlugIns first, the
// first client call loads the bundles of the folder named by PYXA_DAL_PLUGIN_DIR (none when it is
// not set). Loading calls each bundle's factory for kCMIOHardwarePlugInTypeID, asks for the
// plug-in interface and initialises it; a bundle that fails any step is logged and skipped. The
// number of plug-ins loaded is returned.
size_t LoadDALPlugIns(const std::string& folder);
// Hosts a plug-in object made by the caller (its reference is taken over), as loading does; its
// object id, 0 when it refused to initialise.
CMIOObjectID AdoptDALPlugIn(CMIOHardwarePlugInRef plugIn, const std::string& bundleID);
// Tears every hosted plug-in down and releases it; their objects are gone for the client calls.
void UnloadDALPlugIns();

} // namespace pyxa_cmio
