/*
 * Asks macOS to install, remove or describe the camera extension carried in the application
 * bundle, and turns the answers into calls on one observer. Submit notes the kind of request in
 * the delegate; the system later calls the delegate, which reads that kind and hands the outcome
 * back through the helper's Notify methods. Answers are told apart by this shared kind and not by
 * the request object, so the routing holds for one outstanding request at a time. CheckExtension
 * also stores the bundled version and build, which the replacement decision compares with, so a
 * check has to come before an install.
 */
#include "streaming/installer/CameraExtensionHelper.h"

#include "SystemExtensions/ExtensionStore.h"
#include "base/FmtTxt.h"

#include <AppKit/AppKit.h>
#include <CoreFoundation/CoreFoundation.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

template <class T> void Log(const T& text, logrec level = logrec_info)
{
    base::LogRecord(text, level);
}

// A string literal fits this overload and the template equally well, and C++ then prefers the
// non-template, so plain text is wrapped in CFmtTxt before it is logged.
void Log(const char* text, logrec level = logrec_info)
{
    base::LogRecord(base::CFmtTxt<>(text), level);
}

const char* YesNo(bool value)
{
    return value ? "YES" : "NO";
}

// The application bundle's folder.
std::string MainBundlePath()
{
    std::string path;
    // Both Copy calls return objects owned here, hence the releases; the main bundle comes from a
    // Get call and must not be released. A null at either step leaves the path empty.
    if (CFURLRef url = CFBundleCopyBundleURL(CFBundleGetMainBundle())) {
        if (CFStringRef text = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle)) {
            path = text->utf8();
            CFRelease(text);
        }
        CFRelease(url);
    }
    return path;
}

} // namespace

// ---- delegate ----

OSSystemExtensionReplacementAction
RequestDelegate::actionForReplacingExtension(OSSystemExtensionRequest&,
                                             const OSSystemExtensionProperties& existing,
                                             const OSSystemExtensionProperties&)
{
    Log("request actionForReplacingExtension");
    Log(base::CFmtTxt<>("request actionForReplacingExtension prop name:%0% version:%1%(%2%) enabled:%3% "
                        "uninstalling:%4%")
            .Arg(existing.bundleIdentifier)
            .Arg(existing.bundleShortVersion)
            .Arg(existing.bundleVersion)
            .Arg(YesNo(existing.isEnabled))
            .Arg(YesNo(existing.isUninstalling)));
    // Version and build must both match to refuse: with 2.1 (41) in the bundle, an installed 2.1
    // (40) is still replaced.
    if (existing.bundleShortVersion == s_bundle_version && existing.bundleVersion == s_build_number) {
        Log("request canceled");
        // The cancel answer comes back as an error in didFailWithError, and this flag lets an
        // install count it as success. A copy that is disabled or awaiting approval leaves the
        // flag false, so its cancel is reported as a failure.
        m_RefusedIdentical = existing.isEnabled && !existing.isAwaitingUserApproval;
        return OSSystemExtensionReplacementActionCancel;
    }
    return OSSystemExtensionReplacementActionReplace;
}

void RequestDelegate::requestNeedsUserApproval(OSSystemExtensionRequest&)
{
    Log("requestNeedsUserApproval");
    observer->NotifyNeedsUserApproval();
}

void RequestDelegate::didFinishWithResult(OSSystemExtensionRequest&, OSSystemExtensionRequestResult result)
{
    Log(base::CFmtTxt<>("request didFinishWithResult %0% ").Arg(long(result)));
    const bool reboot = result == OSSystemExtensionRequestWillCompleteAfterReboot;
    if (s_request == c_install || s_request == c_uninstall) {
        // What this request says; an earlier check's guess does not outlive it.
        s_waiting_for_reboot = reboot;
        observer->NotifyFinishedWithResult(s_waiting_for_reboot);
        Log(base::CFmtTxt<>("request didFinishWithResult %0% need_reboot %1%")
                .Arg(long(result))
                .Arg(YesNo(s_waiting_for_reboot)));
        return;
    }
    Log(base::CFmtTxt<>("Check request finished with result: %0%").Arg(long(result)));
    // The numbers passed to NotifyCheckResult are values of QExtensionInstaller::EState, here
    // c_needsReboot and c_missing; the two sides must change together.
    observer->NotifyCheckResult(reboot ? 3 : 5);
}

void RequestDelegate::didFailWithError(OSSystemExtensionRequest&, CFErrorRef error)
{
    Log("didFailWithError +");
    // The system may give no error object; the code then falls back to the unknown error and the
    // description stays empty.
    const int64_t code = error ? CFErrorGetCode(error) : OSSystemExtensionErrorUnknown;
    std::string description;
    if (CFStringRef text = error ? CFErrorCopyDescription(error) : nullptr) {
        description = text->utf8();
        CFRelease(text);
    }
    switch (s_request) {
    case c_install:
        Log(base::CFmtTxt<>("Install request didFailWithError %0%").Arg(description));
        // Refused by our own answer because the same extension is installed and active: nothing
        // is missing.
        if (m_RefusedIdentical && code == OSSystemExtensionErrorRequestCanceled) {
            Log("the installed extension is the one in the bundle");
            observer->NotifyFinishedWithResult(false);
            return;
        }
        observer->NotifyFailWithError(code);
        return;
    case c_uninstall:
        Log(base::CFmtTxt<>("Uninstall request didFailWithError %0%").Arg(description));
        observer->NotifyFailWithError(code);
        return;
    default:
        Log(base::CFmtTxt<>("Check request didFailWithError %0% need_reboot %1%")
                .Arg(description)
                .Arg(YesNo(s_waiting_for_reboot)));
        // A failed check is reported as c_missing instead of as an error, so the waiting side
        // still gets an answer.
        observer->NotifyCheckResult(5);
        return;
    }
}

// Boils the installed copies down to one state. An active or disabled copy of the bundled version
// ends the search; outdated and uninstalling copies only set a provisional state that a later
// entry may replace. With 2.1 (40) in the bundle, a list of 2.0 (38) and then an enabled 2.1 (40)
// goes from 2 to 1. An empty list gives 5.
void RequestDelegate::foundProperties(OSSystemExtensionRequest&,
                                      const std::vector<OSSystemExtensionProperties>& properties)
{
    s_waiting_for_reboot = false;
    int state = 5;
    for (const OSSystemExtensionProperties& p : properties) {
        Log(base::CFmtTxt<>(
                " prop name:%0% version:%1%(%2%) enabled:%3% uninstalling:%4% waitingForUser: %5%")
                .Arg(p.bundleIdentifier)
                .Arg(p.bundleShortVersion)
                .Arg(p.bundleVersion)
                .Arg(YesNo(p.isEnabled))
                .Arg(YesNo(p.isUninstalling))
                .Arg(YesNo(p.isAwaitingUserApproval)));
        if (p.bundleShortVersion != s_bundle_version || p.bundleVersion != s_build_number) {
            state = 2;
            s_waiting_for_reboot = true;
            Log("Found outdated extension");
            continue;
        }
        // Tested before the enabled flag, so a copy on its way out is not taken for an active one.
        if (p.isUninstalling) {
            state = 5;
            Log("Found uninstalled extension");
            continue;
        }
        if (!p.isAwaitingUserApproval && p.isEnabled) {
            state = 1;
            Log("Found active extension");
            break;
        }
        state = 4;
        Log("Found disabled extension");
        break;
    }
    observer->NotifyCheckResult(state);
}

// ---- helper ----

CameraExtensionHelper::CameraExtensionHelper(IObserver* observer)
    : m_Observer(observer), m_Delegate(std::make_shared<RequestDelegate>(this))
{
}

// Requests still running hold the delegate weakly: their answers go nowhere from now on.
CameraExtensionHelper::~CameraExtensionHelper() = default;

// Each source is tried only while the name is still empty, so an application com.example.app gives
// com.example.app.CameraExtension. CheckExtension looks for this exact identifier in the bundle,
// so the suffix must match the one in the extension's own manifest.
std::string CameraExtensionHelper::ExtensionIdentifier()
{
    std::string application;
    if (CFStringRef id = CFBundleGetIdentifier(CFBundleGetMainBundle()))
        application = id->utf8();
    if (application.empty())
        if (NSRef<NSString> id = NSBundle::mainBundle()->bundleIdentifier())
            application = id->utf8();
    if (application.empty())
        application = PYXA_BUNDLE_ID_FALLBACK;
    return application + ".CameraExtension";
}

// True from macOS 12.3 on. Below that, install and uninstall return without calling the observer,
// so a caller must ask here before it waits for an answer.
bool CameraExtensionHelper::UsesCameraExtension()
{
    return NSProcessInfo::processInfo()->isOperatingSystemAtLeastVersion(NSOperatingSystemVersion{12, 3, 0});
}

// The kind and the cleared refusal must be in place before the request is submitted, because the
// delegate's handlers read both. A refusal left over from an earlier install would turn a later
// cancel into a success.
void CameraExtensionHelper::Submit(const std::shared_ptr<OSSystemExtensionRequest>& request, int kind)
{
    m_Delegate->s_request = kind;
    m_Delegate->ResetRefusal();
    request->setDelegate(m_Delegate);
    OSSystemExtensionManager::sharedManager().submitRequest(request);
}

void CameraExtensionHelper::InstallExtension()
{
    Log("[CameraExtensionHelper::InstallExtension] + ");
    if (!UsesCameraExtension())
        return;
    Submit(OSSystemExtensionRequest::activationRequestForExtension(ExtensionIdentifier(),
                                                                   dispatch_get_main_queue()),
           RequestDelegate::c_install);
}

void CameraExtensionHelper::UninstallExtension()
{
    Log("[CameraExtensionHelper::UninstallExtension] + ");
    if (!UsesCameraExtension())
        return;
    Submit(OSSystemExtensionRequest::deactivationRequestForExtension(ExtensionIdentifier(),
                                                                     dispatch_get_main_queue()),
           RequestDelegate::c_uninstall);
}

// Works in two steps: finds the bundled extension and remembers its version, then asks the system
// for the installed copies, which foundProperties compares with it.
int CameraExtensionHelper::CheckExtension()
{
    Log("[CameraExtensionHelper::CheckExtension] + ");
    if (!UsesCameraExtension())
        return -1;
    const std::string wanted = ExtensionIdentifier();
    const fs::path folder = fs::path(MainBundlePath()) / "Contents/Library/SystemExtensions";
    Log(base::CFmtTxt<>("%0% : %1%").Arg(wanted).Arg(folder.string()));
    std::error_code ec;
    bool found = false;
    // With the error code passed in, a folder that cannot be opened gives an empty loop instead of
    // an exception, and the check ends as not found.
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name[0] == '.')
            continue;
        pyxa_sysext::BundleManifest manifest;
        if (!pyxa_sysext::ReadManifest(e.path().string(), manifest, nullptr))
            continue;
        Log(base::CFmtTxt<>("%0%").Arg(manifest.identifier));
        if (manifest.identifier != wanted)
            continue;
        Log(base::CFmtTxt<>("found %0%").Arg(manifest.identifier));
        // Stored before the request goes out, since foundProperties and
        // actionForReplacingExtension read them when the system answers.
        m_Delegate->s_build_number = manifest.version;
        m_Delegate->s_bundle_version = manifest.shortVersion;
        found = true;
        break;
    }
    // This answer reaches the observer before the call returns, so a caller that marks itself as
    // checking must do so first.
    if (!found) {
        // Nothing in the bundle to compare with: not installable.
        m_Observer->ExtensionCheckResult(5);
        return 0;
    }
    Submit(OSSystemExtensionRequest::propertiesRequestForExtension(wanted, dispatch_get_main_queue()),
           RequestDelegate::c_check);
    return 0;
}

void CameraExtensionHelper::NotifyNeedsUserApproval()
{
    Log("[CameraExtensionHelper::NotifyNeedsUserApproval] + ");
    m_Observer->NeedUserApproval();
}

void CameraExtensionHelper::NotifyFinishedWithResult(bool need_reboot)
{
    Log("[CameraExtensionHelper::NotifyFinishedWithResult] + ");
    // The reboot flag is passed on for installs only; an uninstall that completes after a reboot
    // is reported like one that is complete.
    if (m_Delegate->s_request == RequestDelegate::c_install)
        m_Observer->InstalledExtension(need_reboot);
    else if (m_Delegate->s_request == RequestDelegate::c_uninstall)
        m_Observer->UninstalledExtension();
}

void CameraExtensionHelper::NotifyFailWithError(int64_t code)
{
    Log("[CameraExtensionHelper::NotifyFailWithError] + ");
    m_Observer->FailedWithError(code);
}

void CameraExtensionHelper::NotifyCheckResult(int state)
{
    m_Observer->ExtensionCheckResult(state);
}
