/*
 * Checks that cameras coming and going on a fake USB bus are announced by signals that arrive on
 * the main thread. The notifier works on a thread of its own, so its signals wait in the main
 * thread's event queue until a test runs the events through WaitFor. The fixture installs the bus
 * before a notifier is started and takes it away once the test's notifiers are gone. The last test
 * needs neither bus nor thread and checks the rules for keys and kinds directly.
 */
#include "discovery/usb/QUsbDeviceNotifier.h"

#include "UsbTestSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using iokit::fake::FakeUsbBus;
using iokit::fake::FakeUsbDevice;

namespace {

QCoreApplication& App()
{
    // QCoreApplication keeps references to argc and argv, so these must live as long as it does.
    // The object itself is never deleted and serves all tests of the process.
    static int argc = 1;
    static char name[] = "usb_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

struct Added
{
    QString key;
    int kind;
    std::shared_ptr<UVC::Device> device;
};

// Receives the signals on the main thread.
class Receiver : public QObject
{
public:
    explicit Receiver(QUsbDeviceNotifier& n)
    {
        // Passing this as the context runs the lambda on the receiver's thread, so the vectors
        // need no lock. The flag is combined with &=, so one call on a wrong thread keeps it
        // false.
        connect(&n, &QUsbDeviceNotifier::UsbDeviceAdded, this,
                [this](const QString& key, int kind, const std::shared_ptr<UVC::Device>& device) {
                    onMainThread &= QThread::currentThread() == App().thread();
                    added.push_back({key, kind, device});
                });
        connect(&n, &QUsbDeviceNotifier::UsbDeviceRemoved, this, [this](const QString& key) {
            onMainThread &= QThread::currentThread() == App().thread();
            removed.push_back(key);
        });
    }
    std::vector<Added> added;
    std::vector<QString> removed;
    bool onMainThread = true;
};

// The receiver goes last: it drops the events still queued for it only once the notification
// thread has ended.
struct Watched
{
    // The receiver is made in the body because notifier is declared after it and is not yet
    // constructed while the receiver member is initialised.
    Watched() { receiver = std::make_unique<Receiver>(notifier); }
    std::unique_ptr<Receiver> receiver;
    QUsbDeviceNotifier notifier;
};

// Runs the main thread's events until `done` holds or five seconds pass.
template <class F> bool WaitFor(F done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Watcher : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The application object has to exist before events can be run for the receiver.
        App();
        iokit::SetUsbBus(m_Bus);
        m_Handles = iokit::fake::LiveHandleCount();
    }
    void TearDown() override
    {
        iokit::SetUsbBus(nullptr);
        EXPECT_EQ(iokit::fake::LiveHandleCount(), m_Handles) << "IOKit handles leaked";
    }

    std::shared_ptr<FakeUsbDevice> Camera(const std::string& name, uint16_t vendor, uint16_t product)
    {
        return std::make_shared<FakeUsbDevice>(name, vendor, product, usbtest::MakersCamera());
    }

    usbtest::LogCapture m_Log;
    std::shared_ptr<FakeUsbBus> m_Bus = std::make_shared<FakeUsbBus>();
    size_t m_Handles = 0;
    const uint16_t c_V1 = QUsbDeviceNotifier::c_FirstVendorId;
    const uint16_t c_V2 = QUsbDeviceNotifier::c_SecondVendorId;
};

TEST_F(Watcher, AnnouncesPresentAndPluggedCamerasOnTheMainThread)
{
    testing::internal::CaptureStdout();
    // Plugged in before Start, so this camera tests the devices already present; the later ones
    // test arrival while watching.
    m_Bus->Plug(Camera("Web Cam 2", c_V1, 53530));
    Watched w;
    auto& notifier = w.notifier;
    auto& r = *w.receiver;
    notifier.Start();
    notifier.Start(); // once is enough
    const bool announced = WaitFor([&] { return r.added.size() == 1; });
    // The capture ends before the ASSERT, which could leave the test with standard output still
    // redirected.
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(announced);
    EXPECT_EQ(r.added[0].key, "peb-Cam-2");
    EXPECT_EQ(r.added[0].kind, 4);
    EXPECT_FALSE(r.added[0].device->GetControls().empty());
    // The device is a QObject built on the notification thread; it has to belong to the main
    // thread by the time it is announced.
    EXPECT_EQ(r.added[0].device->thread(), App().thread());

    auto other = Camera("Other Cam", c_V2, 7);
    m_Bus->Plug(Camera("Someone Else", 0x1111, 53530)); // not the maker's
    m_Bus->Plug(other);
    m_Bus->Plug(Camera("Third", c_V2, 4));
    // The stranger was plugged in first of the three, so finding the maker's two cameras at
    // positions 1 and 2 shows that it was left out.
    ASSERT_TRUE(WaitFor([&] { return r.added.size() == 3; }));
    EXPECT_EQ(r.added[1].key, "pther-Cam");
    EXPECT_EQ(r.added[1].kind, 2);
    EXPECT_TRUE(r.added[1].device->GetControls().empty()); // kind 2 reads no controls
    EXPECT_EQ(r.added[2].key, "phird");
    EXPECT_EQ(r.added[2].kind, 3);

    m_Bus->Unplug(other);
    ASSERT_TRUE(WaitFor([&] { return r.removed.size() == 1; }));
    EXPECT_EQ(r.removed[0], "pther-Cam");
    EXPECT_TRUE(r.onMainThread);

    // The line is written on the notification thread after the signal left it.
    EXPECT_TRUE(WaitFor([&] {
        for (const auto& line : m_Log.Lines())
            if (line == "device removed: pther-Cam")
                return true;
        return false;
    }));
}

TEST_F(Watcher, CamerasOfTheSameNameKeepTheirOwnKeys)
{
    // Both names give the key pam-A, so the second camera gets the suffix -2. Unplugging the first
    // must not change the key under which the second is later removed.
    auto a = Camera("Cam A", c_V1, 53529), b = Camera("Cam A", c_V1, 53529);
    Watched w;
    auto& notifier = w.notifier;
    auto& r = *w.receiver;
    notifier.Start();
    m_Bus->Plug(a);
    m_Bus->Plug(b);
    ASSERT_TRUE(WaitFor([&] { return r.added.size() == 2; }));
    EXPECT_EQ(r.added[0].key, "pam-A");
    EXPECT_EQ(r.added[1].key, "pam-A-2");
    EXPECT_NE(r.added[0].device, r.added[1].device);

    m_Bus->Unplug(a);
    ASSERT_TRUE(WaitFor([&] { return r.removed.size() == 1; }));
    EXPECT_EQ(r.removed[0], "pam-A");
    m_Bus->Unplug(b);
    ASSERT_TRUE(WaitFor([&] { return r.removed.size() == 2; }));
    EXPECT_EQ(r.removed[1], "pam-A-2");
}

TEST_F(Watcher, CameraThatCannotBeOpenedIsNotAnnounced)
{
    auto broken = Camera("Broken", c_V1, 53529);
    broken->SetConfigurationFails(true);
    m_Bus->Plug(broken);
    Watched w;
    auto& notifier = w.notifier;
    auto& r = *w.receiver;
    testing::internal::CaptureStdout();
    notifier.Start();
    m_Bus->Plug(Camera("Good", c_V1, 53529));
    // The broken camera was on the bus before Start, so the one device announced has to be the
    // good one.
    const bool started = WaitFor([&] { return r.added.size() == 1; });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    EXPECT_EQ(r.added[0].key, "pood");
    // The message is 27 characters long; whatever is printed after it does not matter here.
    EXPECT_EQ(out.substr(0, 27), "Can't connect to USB device");

    // Its removal is still announced, under the key its name gives.
    m_Bus->Unplug(broken);
    ASSERT_TRUE(WaitFor([&] { return r.removed.size() == 1; }));
    EXPECT_EQ(r.removed[0], "proken");
}

TEST_F(Watcher, ShutdownWhileCamerasComeAndGo)
{
    testing::internal::CaptureStdout();
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> stop{false};
        // Plugs and unplugs from another thread while the notifier starts and ends. Three names
        // and two vendors alternate, so keys repeat and both cameras with and without controls
        // occur.
        std::thread plugger([&] {
            for (int i = 0; !stop && i < 2000; ++i) {
                auto cam = Camera("Cam " + std::to_string(i % 3), i % 2 ? c_V1 : c_V2, 53529);
                m_Bus->Plug(cam);
                m_Bus->Unplug(cam);
            }
        });
        {
            Watched w;
            w.notifier.Start();
            // Odd rounds give the watching 2 ms to get going; even rounds destroy the notifier
            // straight after Start.
            if (round % 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Checked while the other thread may still be plugging: the notifier's destructor must
        // have taken its listener off the bus before it returned.
        EXPECT_EQ(m_Bus->ListenerCount(), 0u);
        stop = true;
        plugger.join();
        QCoreApplication::processEvents();
    }
    // Destroyed right after Start, with nothing on the bus, and never started.
    {
        QUsbDeviceNotifier started;
        started.Start();
    }
    {
        QUsbDeviceNotifier idle;
    }
    testing::internal::GetCapturedStdout();
}

TEST(WatcherNames, KeyNamesAndKinds)
{
    // The first character becomes p and each space a dash, so two spaces give two dashes. An empty
    // name still gives p, and the two-byte accented letter is replaced as one character, not byte
    // by byte.
    const std::pair<std::string, std::string> keys[] = {
        {"Web Cam 2", "peb-Cam-2"}, {"W", "p"}, {"", "p"}, {"A  B", "p--B"}, {"\xc3\x89tude 1", "ptude-1"},
    };
    for (const auto& [name, key] : keys)
        EXPECT_EQ(QUsbDeviceNotifier::KeyName(name), key) << name;

    // The same product number means different things per vendor, and an unlisted product gives 0
    // for the first vendor but 2 for the second.
    const uint16_t v1 = QUsbDeviceNotifier::c_FirstVendorId, v2 = QUsbDeviceNotifier::c_SecondVendorId;
    EXPECT_EQ(QUsbDeviceNotifier::DeviceKind(v1, 53529), 3);
    EXPECT_EQ(QUsbDeviceNotifier::DeviceKind(v1, 53530), 4);
    EXPECT_EQ(QUsbDeviceNotifier::DeviceKind(v1, 1), 0);
    EXPECT_EQ(QUsbDeviceNotifier::DeviceKind(v2, 4), 3);
    EXPECT_EQ(QUsbDeviceNotifier::DeviceKind(v2, 5), 2);
    EXPECT_EQ(QUsbDeviceNotifier::DeviceKind(0x1111, 4), 0);
    EXPECT_FALSE(QUsbDeviceNotifier::ReadsControls(2));
    EXPECT_TRUE(QUsbDeviceNotifier::ReadsControls(0));
}

} // namespace
