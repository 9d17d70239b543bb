// Activation, replacement, approval, reboot, failure and deactivation requests, with an
// application bundle and a store of the test's own.
#include <SystemExtensions/ExtensionStore.h>
#include <SystemExtensions/SystemExtensions.h>
#include <SystemExtensions/SystemExtensionsTesting.h>

#include <gtest/gtest.h>
#include <support/BundleFiles.h>
#include <support/TempFolder.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kId = "org.pyxa.test-app.CameraExtension";

// The main bundle is fixed for the process at its first use: name it before any test runs.
const test_support::TempFolder kFolder("pyxa-sysext-test");
// Objects of one source file are constructed in the order they are defined, so this has to stay
// between the folder it reads and the initialiser below that uses it.
const std::string kRoot = kFolder.Path();
// Runs while the program's static objects are being built, ahead of main and thus of every test.
// SetUp asserts the flag, which ties the fixture to this step.
const bool kMainBundleNamed = [] {
    setenv("PYXA_MAIN_BUNDLE", (kRoot + "/Pyxa.app").c_str(), 1);
    setenv("PYXA_RUNTIME_DIR", (kRoot + "/run").c_str(), 1); // no camera service runs there
    return true;
}();

// The defaults give a bundle that installs. Clearing `camera` or `executable` yields one of the
// two refusals in BundlesThatCannotBeInstalled, and calling again with another version is how a
// test offers an update.
void WriteBundle(const std::string& version, bool camera = true, bool executable = true)
{
    test_support::WriteSystemExtension(kRoot + "/Pyxa.app/Contents/Library/SystemExtensions", kId, version, camera,
                                       executable);
}

// Turns delegate callbacks into short strings that the test thread takes one by one with Next. The
// mutex guards the fields, and details such as errorCode are stored before their event is queued,
// so a test that has received "failed" or "properties" can read what belongs to it.
struct Events : OSSystemExtensionRequestDelegate
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> heard;
    std::vector<OSSystemExtensionProperties> found;
    // Holds the code of the last failure and isn't cleared by a later success, so it means
    // something only right after "failed". An error of a foreign domain is stored as -1, which
    // matches none of the codes expected here.
    long errorCode = 0;
    // A test sets this before it submits, since the callback returns it at once.
    OSSystemExtensionReplacementAction answer = OSSystemExtensionReplacementActionReplace;
    std::string replacing;

    void Add(std::string e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(std::move(e));
        changed.notify_all();
    }
    // The next event, waited for with a generous bound.
    std::string Next()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers an event that arrived before the wait began as well as spurious
        // wakeups. On a timeout the placeholder makes the caller's comparison fail instead of
        // hanging the run.
        if (!changed.wait_for(lock, 30s, [&] { return !heard.empty(); }))
            return "<nothing>";
        std::string e = heard.front();
        // Oldest first, so a request that reports twice is read in the order it reported.
        heard.erase(heard.begin());
        return e;
    }

    OSSystemExtensionReplacementAction
    actionForReplacingExtension(OSSystemExtensionRequest&, const OSSystemExtensionProperties& existing,
                                const OSSystemExtensionProperties& ext) override
    {
        // Only records the versions and queues no event; otherwise Submit would return this
        // question instead of the request's outcome.
        std::lock_guard<std::mutex> lock(mutex);
        replacing = existing.bundleVersion + "->" + ext.bundleVersion;
        return answer;
    }
    void requestNeedsUserApproval(OSSystemExtensionRequest&) override { Add("approval"); }
    void didFinishWithResult(OSSystemExtensionRequest&, OSSystemExtensionRequestResult result) override
    {
        Add(result == OSSystemExtensionRequestCompleted ? "completed" : "after reboot");
    }
    void didFailWithError(OSSystemExtensionRequest&, CFErrorRef error) override
    {
        {
            // The inner scope lets go of the mutex before Add locks it again; std::mutex is not
            // recursive, so holding it across that call would deadlock.
            std::lock_guard<std::mutex> lock(mutex);
            errorCode =
                CFEqual(CFErrorGetDomain(error), OSSystemExtensionErrorDomain) ? CFErrorGetCode(error) : -1;
        }
        Add("failed");
    }
    void foundProperties(OSSystemExtensionRequest&,
                         const std::vector<OSSystemExtensionProperties>& p) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            found = p;
        }
        Add("properties");
    }
};

class SystemExtensions : public testing::Test
{
protected:
    // Each test starts from an empty folder, a store inside it, neutral knobs and version 10 in
    // the application bundle. The wipe has to precede WriteBundle, which writes below the same
    // root.
    void SetUp() override
    {
        ASSERT_TRUE(kMainBundleNamed);
        fs::remove_all(kRoot);
        setenv("PYXA_SYSTEM_EXTENSIONS_DIR", (kRoot + "/store").c_str(), 1);
        pyxa_sysext::ResetTestKnobs();
        WriteBundle("10");
        m_Queue = dispatch_queue_create("test.requests", DISPATCH_QUEUE_SERIAL);
        m_Events = std::make_shared<Events>();
    }
    void TearDown() override
    {
        pyxa_sysext::ResetTestKnobs();
        dispatch_release(m_Queue);
        fs::remove_all(kRoot);
    }

    // Returns just the first event of the request. One held for approval gives "approval" here,
    // and its "completed" must be fetched with a further Next, or the following Submit would
    // receive it instead.
    std::string Submit(std::shared_ptr<OSSystemExtensionRequest> request)
    {
        request->setDelegate(m_Events);
        OSSystemExtensionManager::sharedManager().submitRequest(request);
        return m_Events->Next();
    }
    std::string Activate()
    {
        return Submit(OSSystemExtensionRequest::activationRequestForExtension(kId, m_Queue));
    }
    std::vector<OSSystemExtensionProperties> Properties()
    {
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so
        // can't be used in a function that returns one.
        EXPECT_EQ(Submit(OSSystemExtensionRequest::propertiesRequestForExtension(kId, m_Queue)),
                  "properties");
        std::lock_guard<std::mutex> lock(m_Events->mutex);
        return m_Events->found;
    }

    dispatch_queue_t m_Queue = nullptr;
    std::shared_ptr<Events> m_Events;
};

TEST_F(SystemExtensions, ActivationInstallsAndRecordsTheExtension)
{
    EXPECT_TRUE(Properties().empty());
    ASSERT_EQ(Activate(), "completed");
    std::vector<OSSystemExtensionProperties> p = Properties();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].bundleIdentifier, kId);
    EXPECT_EQ(p[0].bundleVersion, "10");
    EXPECT_EQ(p[0].bundleShortVersion, "1.5");
    EXPECT_TRUE(p[0].isEnabled);
    EXPECT_FALSE(p[0].isAwaitingUserApproval);
    EXPECT_TRUE(fs::exists(p[0].URL + "/Contents/Linux/ext"));
    // With a start position of 0, rfind can match only at the very beginning, so a result of 0
    // means the URL has this prefix.
    EXPECT_EQ(p[0].URL.rfind(kRoot + "/store/", 0), 0u); // a copy in the store, not the application's

    // Another build: the delegate decides. Cancel fails the request; replace installs it.
    WriteBundle("11");
    m_Events->answer = OSSystemExtensionReplacementActionCancel;
    EXPECT_EQ(Activate(), "failed");
    EXPECT_EQ(m_Events->errorCode, OSSystemExtensionErrorRequestCanceled);
    EXPECT_EQ(m_Events->replacing, "10->11");
    EXPECT_EQ(Properties()[0].bundleVersion, "10");
    m_Events->answer = OSSystemExtensionReplacementActionReplace;
    EXPECT_EQ(Activate(), "completed");
    p = Properties();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].bundleVersion, "11");
    EXPECT_FALSE(fs::exists(kRoot + "/store/" + kId + "/10")); // the old copy is gone

    // Kept now because the record that holds the path is gone after deactivation.
    const std::string copy = p[0].URL;
    EXPECT_EQ(Submit(OSSystemExtensionRequest::deactivationRequestForExtension(kId, m_Queue)), "completed");
    EXPECT_TRUE(Properties().empty());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(Submit(OSSystemExtensionRequest::deactivationRequestForExtension(kId, m_Queue)), "failed");
    EXPECT_EQ(m_Events->errorCode, OSSystemExtensionErrorExtensionNotFound);
}

TEST_F(SystemExtensions, ApprovalAndRebootKnobs)
{
    // The knobs are, in order, an error code to fail with (0 for none), waiting for approval, and
    // finishing after a reboot.
    pyxa_sysext::SetTestKnobs({0, true, false});
    ASSERT_EQ(Activate(), "approval");
    std::vector<OSSystemExtensionProperties> p = Properties();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_TRUE(p[0].isAwaitingUserApproval);
    EXPECT_FALSE(p[0].isEnabled);
    // Approving another identifier must leave the pending request alone; the next line still finds
    // it.
    EXPECT_FALSE(pyxa_sysext::ApprovePending("org.pyxa.other"));
    ASSERT_TRUE(pyxa_sysext::ApprovePending(kId));
    EXPECT_EQ(m_Events->Next(), "completed");
    p = Properties();
    EXPECT_TRUE(p[0].isEnabled);
    EXPECT_FALSE(p[0].isAwaitingUserApproval);

    pyxa_sysext::SetTestKnobs({0, false, true});
    // Version 10 is enabled by now, so this activation is a replacement, which the delegate's
    // default answer allows.
    WriteBundle("12");
    EXPECT_EQ(Activate(), "after reboot");
    EXPECT_EQ(Submit(OSSystemExtensionRequest::deactivationRequestForExtension(kId, m_Queue)),
              "after reboot");
    p = Properties();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_TRUE(p[0].isUninstalling); // until the next boot
}

TEST_F(SystemExtensions, EveryErrorCodeReachesTheDelegate)
{
    for (long code = 1; code <= 13; ++code) {
        pyxa_sysext::SetTestKnobs({code, false, false});
        EXPECT_EQ(Activate(), "failed");
        EXPECT_EQ(m_Events->errorCode, code);
    }
    // Without this the last injected code would still be set when the properties request is made.
    pyxa_sysext::ResetTestKnobs();
    EXPECT_TRUE(Properties().empty()); // none of them installed anything
}

TEST_F(SystemExtensions, BundlesThatCannotBeInstalled)
{
    struct Case
    {
        const char* name;
        bool camera, executable;
        std::string identifier;
        long code;
    };
    // Each case spoils one thing and keeps the rest valid, so the code can be put down to that one
    // cause. In the first, the bundle is sound and only the requested identifier differs.
    const Case cases[] = {
        {"no extension of that identifier", true, true, "org.pyxa.none",
         OSSystemExtensionErrorExtensionNotFound},
        {"not a camera extension", false, true, kId, OSSystemExtensionErrorUnknownExtensionCategory},
        {"a program that cannot run", true, false, kId, OSSystemExtensionErrorValidationFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBundle("10", c.camera, c.executable);
        EXPECT_EQ(Submit(OSSystemExtensionRequest::activationRequestForExtension(c.identifier, m_Queue)),
                  "failed");
        EXPECT_EQ(m_Events->errorCode, c.code);
    }
    EXPECT_TRUE(Properties().empty());
}

} // namespace
