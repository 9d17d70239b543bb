#pragma once

// The system-extension requests for the application's camera extension (install, uninstall,
// describe) and the delegate that hears the system's answers on the main queue and hands them to
// the helper's observer. Main thread.

#include <SystemExtensions/SystemExtensions.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CameraExtensionHelper;

class RequestDelegate : public OSSystemExtensionRequestDelegate
{
public:
    enum ERequest : int
    {
        c_install = 0,
        c_uninstall = 1,
        c_check = 2,
    };

    explicit RequestDelegate(CameraExtensionHelper* observer) : observer(observer) {}

    OSSystemExtensionReplacementAction
    actionForReplacingExtension(OSSystemExtensionRequest& request,
                                const OSSystemExtensionProperties& existing,
                                const OSSystemExtensionProperties& ext) override;
    void requestNeedsUserApproval(OSSystemExtensionRequest& request) override;
    void didFinishWithResult(OSSystemExtensionRequest& request,
                             OSSystemExtensionRequestResult result) override;
    void didFailWithError(OSSystemExtensionRequest& request, CFErrorRef error) override;
    void foundProperties(OSSystemExtensionRequest& request,
                         const std::vector<OSSystemExtensionProperties>& properties) override;

    // The extension inside the application's bundle.
    std::string s_bundle_version; // short version
    std::string s_build_number;
    bool s_waiting_for_reboot = false;
    CameraExtensionHelper* observer;
    int s_request = c_check;

    // A new request begins.
    void ResetRefusal() { m_RefusedIdentical = false; }

private:
    // This installation was refused because the same extension is installed and active.
    bool m_RefusedIdentical = false;
};

class CameraExtensionHelper
{
public:
    class IObserver
    {
    public:
        virtual void NeedUserApproval() = 0;
        virtual void InstalledExtension(bool need_reboot) = 0;
        virtual void UninstalledExtension() = 0;
        virtual void FailedWithError(int64_t code) = 0;
        virtual void ExtensionCheckResult(int state) = 0;

    protected:
        ~IObserver() = default;
    };

    explicit CameraExtensionHelper(IObserver* observer);
    ~CameraExtensionHelper();

    void InstallExtension();
    void UninstallExtension();
    // Asks for the installed extension's state; -1 where the camera extension is not used (the
    // camera plug-in is), 0 otherwise. The answer reaches ExtensionCheckResult.
    int CheckExtension();

    void NotifyNeedsUserApproval();
    void NotifyFinishedWithResult(bool need_reboot);
    void NotifyFailWithError(int64_t code);
    // The answer of a check, from the delegate.
    void NotifyCheckResult(int state);

    // The application's bundle identifier (its bundle's, else the one it was given, else the
    // build's) with ".CameraExtension" appended.
    static std::string ExtensionIdentifier();
    // Where the camera extension is used instead of the camera plug-in.
    static bool UsesCameraExtension();

private:
    void Submit(const std::shared_ptr<OSSystemExtensionRequest>& request, int kind);

    IObserver* m_Observer;
    std::shared_ptr<RequestDelegate> m_Delegate;
};
