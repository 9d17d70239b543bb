// The bundle's entry: the factory the host calls for the plug-in type.
#include "CPlugInInterface.h"

extern "C" __attribute__((visibility("default"))) void* PyxaVirtualCamPluginMain(CFAllocatorRef,
                                                                                 CFUUIDRef requestedTypeUUID)
{
    if (!requestedTypeUUID || !CFEqual(requestedTypeUUID, kCMIOHardwarePlugInTypeID))
        return nullptr;
    return CPlugInInterface::Create();
}
