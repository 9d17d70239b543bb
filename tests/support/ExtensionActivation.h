/*
 * Submits an activation request and blocks the caller until the delegate reports an outcome or the
 * bound passes. The delegate's answers go through a promise, and the waiting thread reads them
 * from its future as text.
 */
#pragma once

// Activates the camera extension of the application's bundle as the installer would, for the
// programs of end-to-end tests that stand in for the application: "completed", "after-reboot",
// "failed-N" or "timeout".

#include <SystemExtensions/SystemExtensions.h>
#include <dispatch/dispatch.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace test_support {

inline std::string ActivateExtension(const std::string& bundleID,
                                     std::chrono::seconds bound = std::chrono::seconds(60))
{
    struct Delegate : OSSystemExtensionRequestDelegate
    {
        std::promise<std::string> done;
        OSSystemExtensionReplacementAction
        actionForReplacingExtension(OSSystemExtensionRequest&, const OSSystemExtensionProperties&,
                                    const OSSystemExtensionProperties&) override
        {
            // Lets the bundle's extension take the place of one already installed.
            return OSSystemExtensionReplacementActionReplace;
        }
        // Nothing to do here: the request stays pending, and the wait goes on until the user
        // decides or the bound passes.
        void requestNeedsUserApproval(OSSystemExtensionRequest&) override {}
        void didFinishWithResult(OSSystemExtensionRequest&, OSSystemExtensionRequestResult r) override
        {
            done.set_value(r == OSSystemExtensionRequestCompleted ? "completed" : "after-reboot");
        }
        void didFailWithError(OSSystemExtensionRequest&, CFErrorRef e) override
        {
            // An error with code 4 becomes "failed-4".
            done.set_value("failed-" + std::to_string(CFErrorGetCode(e)));
        }
    };
    // A queue of its own, so the callbacks do not depend on the thread that is blocked below.
    dispatch_queue_t queue = dispatch_queue_create("test_support.activation", DISPATCH_QUEUE_SERIAL);
    auto delegate = std::make_shared<Delegate>();
    auto request = OSSystemExtensionRequest::activationRequestForExtension(bundleID, queue);
    request->setDelegate(delegate);
    OSSystemExtensionManager::sharedManager().submitRequest(request);
    // Taking the future after submitting loses nothing, since the promise keeps a value set
    // earlier.
    auto result = delegate->done.get_future();
    const std::string outcome =
        result.wait_for(bound) == std::future_status::ready ? result.get() : "timeout";
    dispatch_release(queue);
    return outcome;
}

} // namespace test_support
