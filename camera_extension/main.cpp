// PyxaCameraExtension: publishes the virtual cameras of the application through the camera
// service, which runs this program and keeps it running.
#include "PyxaVirtualWebcamProviderSource.h"

#include <CoreFoundation/CFRunLoop.h>

int main()
{
    // Lives as long as the process: the camera service ends it by closing its connection.
    static auto* providerSource = new std::shared_ptr<PyxaVirtualWebcamProviderSource>(
        PyxaVirtualWebcamProviderSource::Create(nullptr));
    CMIOExtensionProvider::startServiceWithProvider((*providerSource)->provider);
    CFRunLoopRun();
    return 0;
}
