/*
 * Carries out the submitted requests against the extension store and reports to their delegates.
 * submitRequest moves a request to a global queue, where the knobs are read once and the request
 * is activated, deactivated or described. Apart from the question about replacing, which waits for
 * its answer, news for the delegate goes through Deliver on the request's own queue. The store is
 * read and changed under ExtensionStore::Lock, while g_Mutex guards the knobs and the activations
 * waiting for approval, which ApprovePending completes. The camera service is asked to reload
 * after the store is saved and its lock let go, because it reads the store itself.
 */
#include <SystemExtensions/ExtensionStore.h>
#include <SystemExtensions/SystemExtensions.h>
#include <SystemExtensions/SystemExtensionsTesting.h>

#include <cmio_wire/Wire.h>
#include <os/log.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pyxa_sysext;

const CFStringRef OSSystemExtensionErrorDomain = CFSTR("OSSystemExtensionErrorDomain");

namespace {

os_log_t Log()
{
    static os_log_t log = os_log_create("pyxa.sysext", "requests");
    return log;
}

// An activation that is recorded in the store but waits for approval. `reboot` keeps the knob as
// it was when the request ran, so a later change of knobs does not alter how it ends.
struct Pending
{
    std::shared_ptr<OSSystemExtensionRequest> request;
    bool reboot;
};

std::mutex g_Mutex;
// Empty as long as the environment decides.
std::optional<TestKnobs> g_Knobs;
std::vector<Pending> g_Pending;

// Knobs set by SetTestKnobs replace the environment's as a whole, not field by field: after
// setting needsReboot alone, PYXA_SYSEXT_FAIL_CODE no longer counts. The result is a copy, so a
// request works with one set of knobs from start to end.
TestKnobs CurrentKnobs()
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    if (g_Knobs)
        return *g_Knobs;
    TestKnobs k;
    // Text that does not start with a number gives 0, which forces no failure.
    if (const char* code = std::getenv("PYXA_SYSEXT_FAIL_CODE"))
        k.failCode = std::strtol(code, nullptr, 10);
    if (const char* approval = std::getenv("PYXA_SYSEXT_NEEDS_APPROVAL"))
        k.needsApproval = std::string(approval) == "1";
    if (const char* reboot = std::getenv("PYXA_SYSEXT_NEEDS_REBOOT"))
        k.needsReboot = std::string(reboot) == "1";
    return k;
}

const char* ErrorText(long code)
{
    switch (code) {
    case OSSystemExtensionErrorMissingEntitlement:
        return "The extension lacks an entitlement it needs.";
    case OSSystemExtensionErrorUnsupportedParentBundleLocation:
        return "The application is not in a place extensions may be installed from.";
    case OSSystemExtensionErrorExtensionNotFound:
        return "No extension with that identifier is in the application's bundle.";
    case OSSystemExtensionErrorExtensionMissingIdentifier:
        return "The extension has no identifier.";
    case OSSystemExtensionErrorDuplicateExtensionIdentifer:
        return "Two extensions in the application's bundle have that identifier.";
    case OSSystemExtensionErrorUnknownExtensionCategory:
        return "The extension is of no known category.";
    case OSSystemExtensionErrorCodeSignatureInvalid:
        return "The extension's signature is not valid.";
    case OSSystemExtensionErrorValidationFailed:
        return "The extension is not complete.";
    case OSSystemExtensionErrorForbiddenBySystemPolicy:
        return "The system's policy forbids the extension.";
    case OSSystemExtensionErrorRequestCanceled:
        return "The request was canceled.";
    case OSSystemExtensionErrorRequestSuperseded:
        return "A newer request superseded this one.";
    case OSSystemExtensionErrorAuthorizationRequired:
        return "The request needs authorization.";
    // Takes OSSystemExtensionErrorUnknown and, since the fail knob can hold any number, codes
    // outside the enum.
    default:
        return "The extension request failed.";
    }
}

// The block holds the request, which therefore lives until the answer is given even if the
// application has dropped it. The delegate is looked up when the block runs, not when it is
// queued: if it is gone by then, the answer is dropped, and if it is there, `d` keeps it alive
// during the call.
template <class Call> void Deliver(const std::shared_ptr<OSSystemExtensionRequest>& request, Call call)
{
    dispatch_async(request->queue(), [request, call] {
        if (std::shared_ptr<OSSystemExtensionRequestDelegate> d = request->delegate())
            call(*d, *request);
    });
}

void Fail(const std::shared_ptr<OSSystemExtensionRequest>& request, long code)
{
    os_log_error(Log(), "request for %s failed with code %ld", request->identifier().c_str(), code);
    // The error is built inside the block, so nothing is left to release when the delegate is gone
    // and the call does not take place.
    Deliver(request, [code](OSSystemExtensionRequestDelegate& d, OSSystemExtensionRequest& r) {
        CFStringRef text = CFStringCreateWithCString(nullptr, ErrorText(code), kCFStringEncodingUTF8);
        CFMutableDictionaryRef info = CFDictionaryCreateMutable(nullptr, 1, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
        CFDictionarySetValue(info, kCFErrorDescriptionKey, text);
        CFErrorRef error = CFErrorCreate(nullptr, OSSystemExtensionErrorDomain, code, info);
        CFRelease(info);
        CFRelease(text);
        d.didFailWithError(r, error);
        CFRelease(error);
    });
}

void Finish(const std::shared_ptr<OSSystemExtensionRequest>& request, OSSystemExtensionRequestResult result)
{
    Deliver(request, [result](OSSystemExtensionRequestDelegate& d, OSSystemExtensionRequest& r) {
        d.didFinishWithResult(r, result);
    });
}

OSSystemExtensionProperties PropertiesOf(const ExtensionRecord& r)
{
    OSSystemExtensionProperties p;
    p.URL = r.bundlePath;
    p.bundleIdentifier = r.identifier;
    p.bundleVersion = r.version;
    p.bundleShortVersion = r.shortVersion;
    p.isEnabled = r.enabled;
    p.isAwaitingUserApproval = r.awaitingApproval;
    p.isUninstalling = r.uninstalling;
    return p;
}

// Asks a running camera service to run what the store now holds; it answers once the
// extensions it launched have registered. Without a service there is nothing to tell: it reads
// the store when it starts.
void ReloadService()
{
    std::string error;
    const std::string path = pyxa_ipc::ServiceSocketPath(pyxa_cmio_wire::kServiceName, &error);
    std::shared_ptr<pyxa_ipc::Connection> c =
        path.empty() ? nullptr : pyxa_ipc::Connection::Connect(path, &error);
    if (!c) {
        os_log_info(Log(), "camera service not running: the store is read when it starts");
        return;
    }
    c->Start({});
    // Blocks the calling thread for up to 20 seconds. Callers run on a global queue and must not
    // hold the store's lock here, or a service that waits for that lock could not answer in time.
    const pyxa_ipc::Result r =
        c->Request(pyxa_cmio_wire::kReloadExtensions, nullptr, std::chrono::seconds(20));
    // A failed reload is logged and not passed on: the store already holds the change.
    if (r.status != pyxa_ipc::kOk)
        os_log_error(Log(), "camera service did not reload its extensions (status %d)", r.status);
    c->Close();
}

// The extension bundle with `identifier` in the main bundle's Contents/Library/SystemExtensions;
// an error code when there is none or more than one.
long FindBundle(const std::string& identifier, std::string& bundle, BundleManifest& manifest)
{
    // Returns 0 when exactly one bundle matches and passes the checks. `bundle` and `manifest` may
    // be filled in even when a code is returned, as with two matches, so they count only after 0.
    CFURLRef url = CFBundleCopyBundleURL(CFBundleGetMainBundle());
    CFStringRef main = url ? CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle) : nullptr;
    const std::string folder =
        (main ? main->utf8() : std::string(".")) + "/Contents/Library/SystemExtensions";
    if (main)
        CFRelease(main);
    if (url)
        CFRelease(url);
    std::error_code ec;
    int found = 0;
    // With `ec`, a missing folder gives an empty iteration and no exception, and so ends as "not
    // found".
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name[0] == '.' || !e.is_directory(ec))
            continue;
        BundleManifest m;
        // Folders without a readable manifest are passed over without a word; they do not spoil
        // the search for the others.
        if (!ReadManifest(e.path().string(), m, nullptr) || m.identifier != identifier)
            continue;
        // The first match is kept, but the search goes on to the end so that a second one is
        // noticed: two matches leave `found` at 2 and give the duplicate code.
        if (found++ == 0) {
            bundle = e.path().string();
            manifest = m;
        }
    }
    if (found == 0)
        return OSSystemExtensionErrorExtensionNotFound;
    if (found > 1)
        return OSSystemExtensionErrorDuplicateExtensionIdentifer;
    if (!manifest.isCameraExtension)
        return OSSystemExtensionErrorUnknownExtensionCategory;
    const std::string program = ExecutableOf(bundle, manifest);
    // The version has to be there because Install names a folder after it.
    if (manifest.version.empty() || program.empty() || access(program.c_str(), X_OK) != 0)
        return OSSystemExtensionErrorValidationFailed;
    return 0;
}

// Works in three steps: find the bundle, ask the delegate if an extension with that identifier is
// already there, then copy and record the new one. The lock is taken twice, around the first read
// and around the change, and is free while the delegate decides, which can take any length of
// time.
void Activate(const std::shared_ptr<OSSystemExtensionRequest>& request, const TestKnobs& knobs)
{
    std::string bundle;
    BundleManifest manifest;
    if (long code = FindBundle(request->identifier(), bundle, manifest)) {
        Fail(request, code);
        return;
    }
    ExtensionStore store;
    std::vector<ExtensionRecord> records;
    std::string error;
    {
        ExtensionStore::Lock lock(store);
        // An unreadable list ends the activation here, before the delegate is asked or a file is
        // copied.
        if (!store.Load(records, &error)) {
            os_log_error(Log(), "%s", error.c_str());
            Fail(request, OSSystemExtensionErrorUnknown);
            return;
        }
    }
    // A record that is being uninstalled is not asked about: it is on its way out already.
    for (const ExtensionRecord& r : records)
        if (r.identifier == request->identifier() && !r.uninstalling) {
            OSSystemExtensionProperties incoming;
            incoming.URL = bundle;
            incoming.bundleIdentifier = manifest.identifier;
            incoming.bundleVersion = manifest.version;
            incoming.bundleShortVersion = manifest.shortVersion;
            // This stands when the delegate is gone: with nobody to object, the extension is
            // replaced.
            OSSystemExtensionReplacementAction action = OSSystemExtensionReplacementActionReplace;
            const OSSystemExtensionProperties existing = PropertiesOf(r);
            // Waits for the answer, which is why the block can use local variables by reference.
            // The request's queue must be free to run it: if that is the main queue, a main thread
            // that blocks until the request ends would wait forever.
            dispatch_sync(request->queue(), [&] {
                if (std::shared_ptr<OSSystemExtensionRequestDelegate> d = request->delegate())
                    action = d->actionForReplacingExtension(*request, existing, incoming);
            });
            if (action == OSSystemExtensionReplacementActionCancel) {
                Fail(request, OSSystemExtensionErrorRequestCanceled);
                return;
            }
        }
    std::string installed, old;
    {
        ExtensionStore::Lock lock(store);
        // Read again because another request or process may have changed the list while the
        // delegate was deciding.
        store.Load(records, nullptr);
        // The copy is made before the record is saved, so that the saved record names a bundle
        // that is there.
        if (!store.Install(bundle, manifest, installed, &error)) {
            os_log_error(Log(), "%s", error.c_str());
            Fail(request, OSSystemExtensionErrorValidationFailed);
            return;
        }
        ExtensionRecord record;
        record.identifier = manifest.identifier;
        record.shortVersion = manifest.shortVersion;
        record.version = manifest.version;
        record.bundlePath = installed;
        // An extension awaiting approval is recorded as not enabled; ApprovePending turns both
        // flags round.
        record.enabled = !knobs.needsApproval;
        record.awaitingApproval = knobs.needsApproval;
        for (auto it = records.begin(); it != records.end();) {
            if (it->identifier == record.identifier) {
                // The same version in a folder of the same name goes to the same path, which
                // Install has just overwritten; removing it as old would delete the new copy.
                // Going from version 1 to 2 sets `old` to the copy under 1, while 2 over 2 leaves
                // it empty.
                if (it->bundlePath != installed)
                    old = it->bundlePath;
                it = records.erase(it);
            } else {
                ++it;
            }
        }
        // Records with this identifier were erased above, so exactly one is left for it.
        records.push_back(record);
        if (!store.Save(records, &error)) {
            os_log_error(Log(), "%s", error.c_str());
            Fail(request, OSSystemExtensionErrorUnknown);
            return;
        }
    }
    os_log(Log(), "extension %s %s(%s) recorded", manifest.identifier.c_str(), manifest.shortVersion.c_str(),
           manifest.version.c_str());
    if (knobs.needsApproval) {
        {
            std::lock_guard<std::mutex> lock(g_Mutex);
            // The list keeps the request alive until ApprovePending takes it out.
            g_Pending.push_back(Pending{request, knobs.needsReboot});
        }
        Deliver(request, [](OSSystemExtensionRequestDelegate& d, OSSystemExtensionRequest& r) {
            d.requestNeedsUserApproval(r);
        });
        return;
    }
    // The old copy goes after the reload, since the service may be running from it until then.
    // When a reboot is needed the service is not told, and the old copy stays for the same reason.
    if (!knobs.needsReboot) {
        ReloadService();
        if (!old.empty())
            store.RemoveCopy(old);
    }
    Finish(request, knobs.needsReboot ? OSSystemExtensionRequestWillCompleteAfterReboot
                                      : OSSystemExtensionRequestCompleted);
}

// Works in two steps. The record is first marked as uninstalling and saved, so that the reloading
// service can see it; once the service has been asked, the record and the copy go. When a reboot
// is needed the first step is all that happens, and a properties request then reports the
// extension with isUninstalling set.
void Deactivate(const std::shared_ptr<OSSystemExtensionRequest>& request, const TestKnobs& knobs)
{
    ExtensionStore store;
    std::vector<ExtensionRecord> records;
    std::string installed;
    {
        ExtensionStore::Lock lock(store);
        store.Load(records, nullptr);
        bool found = false;
        for (ExtensionRecord& r : records)
            if (r.identifier == request->identifier()) {
                r.uninstalling = true;
                installed = r.bundlePath;
                found = true;
            }
        if (!found) {
            Fail(request, OSSystemExtensionErrorExtensionNotFound);
            return;
        }
        store.Save(records, nullptr);
    }
    if (!knobs.needsReboot) {
        ReloadService(); // stops it
        ExtensionStore::Lock lock(store);
        // The reload ran without the lock and may have taken seconds, so the list is read again to
        // keep what was changed for other extensions meanwhile.
        store.Load(records, nullptr);
        for (auto it = records.begin(); it != records.end();)
            it = it->identifier == request->identifier() ? records.erase(it) : it + 1;
        store.Save(records, nullptr);
        // Comes after the Save, so that the record is taken out before the folder it names.
        store.RemoveCopy(installed);
    }
    Finish(request, knobs.needsReboot ? OSSystemExtensionRequestWillCompleteAfterReboot
                                      : OSSystemExtensionRequestCompleted);
}

// foundProperties is the one answer to this request; didFinishWithResult does not follow. When no
// record matches, the delegate gets an empty list and not an error.
void Describe(const std::shared_ptr<OSSystemExtensionRequest>& request)
{
    ExtensionStore store;
    std::vector<ExtensionRecord> records;
    {
        ExtensionStore::Lock lock(store);
        store.Load(records, nullptr);
    }
    std::vector<OSSystemExtensionProperties> found;
    for (const ExtensionRecord& r : records)
        if (r.identifier == request->identifier())
            found.push_back(PropertiesOf(r));
    Deliver(request, [found](OSSystemExtensionRequestDelegate& d, OSSystemExtensionRequest& r) {
        d.foundProperties(r, found);
    });
}

} // namespace

// ---- requests ----

OSSystemExtensionRequest::OSSystemExtensionRequest(Kind kind, std::string identifier, dispatch_queue_t queue)
    : m_Kind(kind), m_Identifier(std::move(identifier)), m_Queue(queue ? queue : dispatch_get_main_queue())
{
    // m_Queue is never null, as a null argument becomes the main queue. The reference taken here
    // keeps the queue alive as long as the request, and the destructor gives it back.
    dispatch_retain(m_Queue);
}

OSSystemExtensionRequest::~OSSystemExtensionRequest()
{
    dispatch_release(m_Queue);
}

std::shared_ptr<OSSystemExtensionRequest>
OSSystemExtensionRequest::activationRequestForExtension(std::string identifier, dispatch_queue_t queue)
{
    // make_shared cannot reach the private constructor, so the object is made with new, here and
    // in the two functions below.
    return std::shared_ptr<OSSystemExtensionRequest>(
        new OSSystemExtensionRequest(Kind::Activation, std::move(identifier), queue));
}

std::shared_ptr<OSSystemExtensionRequest>
OSSystemExtensionRequest::deactivationRequestForExtension(std::string identifier, dispatch_queue_t queue)
{
    return std::shared_ptr<OSSystemExtensionRequest>(
        new OSSystemExtensionRequest(Kind::Deactivation, std::move(identifier), queue));
}

std::shared_ptr<OSSystemExtensionRequest>
OSSystemExtensionRequest::propertiesRequestForExtension(std::string identifier, dispatch_queue_t queue)
{
    return std::shared_ptr<OSSystemExtensionRequest>(
        new OSSystemExtensionRequest(Kind::Properties, std::move(identifier), queue));
}

OSSystemExtensionManager& OSSystemExtensionManager::sharedManager()
{
    static OSSystemExtensionManager manager;
    return manager;
}

void OSSystemExtensionManager::submitRequest(const std::shared_ptr<OSSystemExtensionRequest>& request)
{
    // Without a request there is no delegate to tell, so nothing is reported.
    if (!request)
        return;
    // Returns at once. The global queue is concurrent, so two requests can run side by side and
    // finish in either order; the store's lock keeps their changes apart.
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), [request] {
        // Read when the request runs and not when it is submitted, so knobs changed right after
        // submitRequest may still apply to it.
        const TestKnobs knobs = CurrentKnobs();
        // Comes before the switch, so a forced failure leaves the store untouched and applies to
        // properties requests too.
        if (knobs.failCode) {
            Fail(request, knobs.failCode);
            return;
        }
        switch (request->kind()) {
        case OSSystemExtensionRequest::Kind::Activation:
            Activate(request, knobs);
            break;
        case OSSystemExtensionRequest::Kind::Deactivation:
            Deactivate(request, knobs);
            break;
        case OSSystemExtensionRequest::Kind::Properties:
            Describe(request);
            break;
        }
    });
}

// ---- test knobs ----

namespace pyxa_sysext {

void SetTestKnobs(const TestKnobs& knobs)
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_Knobs = knobs;
}

void ResetTestKnobs()
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_Knobs.reset();
}

// The matching requests are moved out of g_Pending under the mutex, so two calls at the same time
// cannot both finish one request. The mutex is let go before the store's lock is waited for, which
// another process may hold. True is returned once the store is updated; the delegates hear of it
// later.
bool ApprovePending(const std::string& identifier)
{
    std::vector<Pending> approved;
    {
        std::lock_guard<std::mutex> lock(g_Mutex);
        for (auto it = g_Pending.begin(); it != g_Pending.end();) {
            if (it->request->identifier() == identifier) {
                approved.push_back(*it);
                it = g_Pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (approved.empty())
        return false;
    ExtensionStore store;
    {
        ExtensionStore::Lock lock(store);
        std::vector<ExtensionRecord> records;
        store.Load(records, nullptr);
        for (ExtensionRecord& r : records)
            if (r.identifier == identifier && r.awaitingApproval) {
                r.awaitingApproval = false;
                r.enabled = true;
            }
        store.Save(records, nullptr);
    }
    // Done on another thread because the reload can block for seconds, and the caller should not
    // wait for it.
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), [approved] {
        bool reload = false;
        for (const Pending& p : approved)
            reload = reload || !p.reboot;
        if (reload)
            ReloadService();
        for (const Pending& p : approved)
            Finish(p.request, p.reboot ? OSSystemExtensionRequestWillCompleteAfterReboot
                                       : OSSystemExtensionRequestCompleted);
    });
    return true;
}

} // namespace pyxa_sysext
