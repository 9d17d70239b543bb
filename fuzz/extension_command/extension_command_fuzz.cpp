// The camera extension's command reader: any bytes written to the command property by the
// application (the only writer it obeys) must be refused cleanly or carried out.
#include <camera_extension/PyxaVirtualWebcamProviderSource.h>

#include <os/log.h>

#include <cstddef>
#include <cstdint>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        pyxa_os_log::SetSystemLogFile("/dev/null"); // its log lines are not the point here
        return true;
    }();
    static_cast<void>(quiet);
    static auto* provider = new std::shared_ptr<PyxaVirtualWebcamProviderSource>(
        PyxaVirtualWebcamProviderSource::Create(nullptr));
    static const CMIOExtensionClientRef application =
        std::make_shared<const CMIOExtensionClient>("fuzz", getpid(), "/fuzz", true);
    NSRef<NSData> bytes = NSData::dataWithBytes(data, size);
    (*provider)->handleCommand(bytes.get(), application);
    // Bounded state: cameras do not pile up across inputs.
    if ((*provider)->deviceCount() > 16)
        (*provider)->removeAllDevices();
    return 0;
}
