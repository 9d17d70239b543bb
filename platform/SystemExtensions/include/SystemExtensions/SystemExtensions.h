// System extensions: requests to activate (install or replace), deactivate (uninstall) and
// describe the application's camera extension, answered through a delegate on the request's
// queue.
//
// Here the system keeps its extensions in a store of this layer (SystemExtensions/
// ExtensionStore.h): activation copies the extension's bundle out of the application's bundle
// (Contents/Library/SystemExtensions/*.systemextension) into the store and records its state;
// the camera service runs what the store holds as enabled, and each change asks a running
// service to reload it. Test knobs (SystemExtensions/SystemExtensionsTesting.h) make requests
// ask for the user's approval, complete after a reboot, or fail with any error code.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>

#include <memory>
#include <string>
#include <vector>

extern const CFStringRef OSSystemExtensionErrorDomain;

enum OSSystemExtensionErrorCode : long
{
    OSSystemExtensionErrorUnknown = 1,
    OSSystemExtensionErrorMissingEntitlement = 2,
    OSSystemExtensionErrorUnsupportedParentBundleLocation = 3,
    OSSystemExtensionErrorExtensionNotFound = 4,
    OSSystemExtensionErrorExtensionMissingIdentifier = 5,
    OSSystemExtensionErrorDuplicateExtensionIdentifer = 6,
    OSSystemExtensionErrorUnknownExtensionCategory = 7,
    OSSystemExtensionErrorCodeSignatureInvalid = 8,
    OSSystemExtensionErrorValidationFailed = 9,
    OSSystemExtensionErrorForbiddenBySystemPolicy = 10,
    OSSystemExtensionErrorRequestCanceled = 11,
    OSSystemExtensionErrorRequestSuperseded = 12,
    OSSystemExtensionErrorAuthorizationRequired = 13,
};

enum OSSystemExtensionRequestResult : long
{
    OSSystemExtensionRequestCompleted = 0,
    OSSystemExtensionRequestWillCompleteAfterReboot = 1,
};

enum OSSystemExtensionReplacementAction : long
{
    OSSystemExtensionReplacementActionCancel = 0,
    OSSystemExtensionReplacementActionReplace = 1,
};

class OSSystemExtensionProperties
{
public:
    std::string URL; // the bundle's folder
    std::string bundleIdentifier;
    std::string bundleVersion;
    std::string bundleShortVersion;
    bool isEnabled = false;
    bool isAwaitingUserApproval = false;
    bool isUninstalling = false;
};

class OSSystemExtensionRequest;

class OSSystemExtensionRequestDelegate
{
public:
    virtual ~OSSystemExtensionRequestDelegate() = default;
    virtual OSSystemExtensionReplacementAction
    actionForReplacingExtension(OSSystemExtensionRequest& request,
                                const OSSystemExtensionProperties& existing,
                                const OSSystemExtensionProperties& ext) = 0;
    virtual void requestNeedsUserApproval(OSSystemExtensionRequest& request) = 0;
    virtual void didFinishWithResult(OSSystemExtensionRequest& request,
                                     OSSystemExtensionRequestResult result) = 0;
    // `error` (domain OSSystemExtensionErrorDomain) is released after the call.
    virtual void didFailWithError(OSSystemExtensionRequest& request, CFErrorRef error) = 0;
    // The answer to a properties request: every installed extension with that identifier.
    virtual void foundProperties(OSSystemExtensionRequest& request,
                                 const std::vector<OSSystemExtensionProperties>& properties)
    {
    }
};

class OSSystemExtensionRequest : public std::enable_shared_from_this<OSSystemExtensionRequest>
{
public:
    enum class Kind
    {
        Activation,
        Deactivation,
        Properties,
    };

    static std::shared_ptr<OSSystemExtensionRequest> activationRequestForExtension(std::string identifier,
                                                                                   dispatch_queue_t queue);
    static std::shared_ptr<OSSystemExtensionRequest> deactivationRequestForExtension(std::string identifier,
                                                                                     dispatch_queue_t queue);
    static std::shared_ptr<OSSystemExtensionRequest> propertiesRequestForExtension(std::string identifier,
                                                                                   dispatch_queue_t queue);
    ~OSSystemExtensionRequest();

    const std::string& identifier() const { return m_Identifier; }
    Kind kind() const { return m_Kind; }
    dispatch_queue_t queue() const { return m_Queue; }
    // Held weakly, as the platform does.
    void setDelegate(std::weak_ptr<OSSystemExtensionRequestDelegate> delegate)
    {
        m_Delegate = std::move(delegate);
    }
    std::shared_ptr<OSSystemExtensionRequestDelegate> delegate() const { return m_Delegate.lock(); }

private:
    OSSystemExtensionRequest(Kind kind, std::string identifier, dispatch_queue_t queue);
    const Kind m_Kind;
    const std::string m_Identifier;
    dispatch_queue_t m_Queue;
    std::weak_ptr<OSSystemExtensionRequestDelegate> m_Delegate;
};

class OSSystemExtensionManager
{
public:
    static OSSystemExtensionManager& sharedManager();
    // Runs the request on a thread of the layer; the delegate hears of it on the request's queue.
    void submitRequest(const std::shared_ptr<OSSystemExtensionRequest>& request);
};
