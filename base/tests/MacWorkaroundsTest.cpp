/*
 * Checks the image scaling, the status-bar fix, the activation call and the single-instance check.
 * The first three run inside the test process and steer it through process-wide settings: system
 * version, bar thickness and an activation observer. A process that repeats the single-instance
 * check passes again, so rivalry between copies needs separate helper programs. A Helper is
 * started, held back until a barrier file exists, read through a pipe until it reports its
 * outcome, and ended by closing its input. The fixture points XDG_RUNTIME_DIR at a fresh folder,
 * which the test process and its helpers share.
 */
#include "base/MacWorkarounds.h"
#include "base/utils_CWLogManager.h"

#include <gtest/gtest.h>
#include <support/TempFolder.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. Helper::Start passes it on, so a helper inherits
// the XDG_RUNTIME_DIR set by the fixture.
extern char** environ;

namespace {

// ---- scaling ----

// A source whose upper half is red and lower half blue, so that placement and orientation show.
NSRef<NSImage> TwoToneImage(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::blue);
    // Row 0 is the top row of a QImage. The division rounds down, so an odd height gives the
    // middle row to blue: of 5 rows, 0 and 1 are red.
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(255, 0, 0));
    return NSImage::imageWithQImage(image);
}

// Where the drawing landed, in top-left image coordinates: the bounding box of opaque pixels.
QRect OpaqueBox(const QImage& image)
{
    // A default QRect is null, and uniting it with a pixel gives just that pixel, so the box
    // starts at the first opaque one. An image without opaque pixels returns the null rectangle.
    // The alpha limit of 128 leaves out faint pixels that smoothing may put along an edge.
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 128)
                box |= QRect(x, y, 1, 1);
    return box;
}

TEST(ImageScaling, ScalesProportionallyAndCentres)
{
    // The smaller of the two factors counts. For 64x32 they are 24/64 = 0.375 and 24/32 = 0.75, so
    // the picture becomes 24x12, and the 12 rows left over are split into 6 above and 6 below.
    const struct
    {
        int width, height;
        QRect expected; // opaque area in the 24x24 result, top-left coordinates
    } cases[] = {
        {64, 32, QRect(0, 6, 24, 12)}, // wider: moved up by 6 from the bottom, i.e. centred
        {32, 64, QRect(6, 0, 12, 24)}, // taller: moved right by 6
        {24, 24, QRect(0, 0, 24, 24)}, // already the target size: at the origin, filling it
        {12, 12, QRect(0, 0, 24, 24)}, // equal factors: scaled up, at the origin
    };
    for (const auto& c : cases) {
        // The temporary source image lives until the end of this full expression, so the raw
        // pointer is valid throughout the call.
        NSRef<NSImage> scaled = NSImageScalingHelper::imageByScalingProportionallyToSize(
            TwoToneImage(c.width, c.height).get(), NSMakeSize(24, 24));
        ASSERT_TRUE(scaled);
        EXPECT_TRUE(NSEqualSizes(scaled->size(), NSMakeSize(24, 24)));
        const QImage& out = scaled->qimage();
        EXPECT_EQ(OpaqueBox(out), c.expected) << c.width << "x" << c.height;
        // Upright: the red half stays on top.
        EXPECT_EQ(QColor(out.pixel(c.expected.center().x(), c.expected.top() + 1)), QColor(Qt::red));
        // Both samples lie one row inside the box. QRect::bottom() is top + height - 1, so for the
        // 24x12 box at y = 6 they are rows 7 and 16.
        EXPECT_EQ(QColor(out.pixel(c.expected.center().x(), c.expected.bottom() - 1)), QColor(Qt::blue));
    }
}

TEST(ImageScaling, KeepsTemplateFlagAndRefusesEmptySources)
{
    NSRef<NSImage> source = TwoToneImage(10, 20);
    // The scaled picture is a new image, so the flag has to be carried over to it explicitly.
    source->setTemplate(true);
    NSRef<NSImage> scaled =
        NSImageScalingHelper::imageByScalingProportionallyToSize(source.get(), NSMakeSize(16, 16));
    ASSERT_TRUE(scaled);
    EXPECT_TRUE(scaled->isTemplate());

    // Refusal is a null result, both for an image without pixels and for a null source, so a
    // caller has to test the result before using it.
    EXPECT_FALSE(NSImageScalingHelper::imageByScalingProportionallyToSize(
        NSImage::imageWithQImage(QImage()).get(), NSMakeSize(16, 16)));
    EXPECT_FALSE(NSImageScalingHelper::imageByScalingProportionallyToSize(nullptr, NSMakeSize(16, 16)));
}

// ---- status-bar fix ----

TEST(StatusBarFix, ScalesOnElevenAndLaterOnlyAndStaysAppliedWhenRepeated)
{
    NSStatusBar::systemStatusBar()->setThicknessForTesting(24.7); // cut to 24
    NSProcessInfo::processInfo()->setOperatingSystemVersionForTesting({14, 2, 0});
    NSRef<NSStatusBarButton> button = NSStatusBarButton::buttonWithTrayIcon(nullptr);
    NSRef<NSImage> wide = TwoToneImage(64, 32);

    button->setImage(wide.get());
    // The pointers are compared, not the pixels: the button must hold the very same object, even
    // though the version set above is already one that the fix scales for.
    EXPECT_EQ(button->image(), wide.get()); // no fix yet: unchanged

    MacWorkarounds::ApplyFix_systemTrayIconTooBigOnBigSur();
    MacWorkarounds::ApplyFix_systemTrayIconTooBigOnBigSur(); // a second call must not undo it
    MacWorkarounds::ApplyFix_systemTrayIconTooBigOnBigSur();

    button->setImage(wide.get());
    ASSERT_NE(button->image(), nullptr);
    // The bar's thickness gives both sides of the new image: 24.7 is cut to 24, hence 24x24 with
    // the 64x32 picture as a centred 24x12 band.
    EXPECT_TRUE(NSEqualSizes(button->image()->size(), NSMakeSize(24, 24)));
    EXPECT_EQ(OpaqueBox(button->image()->qimage()), QRect(0, 6, 24, 12));

    // An image that cannot be scaled leaves the button without one; nil stays nil.
    button->setImage(NSImage::imageWithQImage(QImage()).get());
    EXPECT_EQ(button->image(), nullptr);
    button->setImage(nullptr);
    EXPECT_EQ(button->image(), nullptr);

    // Before system 11 images pass unchanged.
    NSProcessInfo::processInfo()->setOperatingSystemVersionForTesting({10, 15, 7});
    // The fix is still applied here and the button is the same. Only the version has changed, so
    // it has to be looked up when an image is set, not once when the fix is applied.
    button->setImage(wide.get());
    EXPECT_EQ(button->image(), wide.get());
}

// ---- activation ----

TEST(ActivateApp, UsesTheCallOfTheSystemVersion)
{
    std::vector<std::pair<std::string, bool>> calls;
    // The lambda refers to the local vector, while the application object that keeps it outlives
    // this test. It is therefore taken out again before the vector goes away.
    NSApplication::sharedApplication()->setActivationObserverForTesting(
        [&calls](const char* selector, bool flag) { calls.emplace_back(selector, flag); });
    NSProcessInfo::processInfo()->setOperatingSystemVersionForTesting({14, 0, 0});
    // On 14 the argument leaves no trace: false is still recorded as "activate" with true. Only
    // the older call passes the flag on.
    MacWorkarounds::ActivateApp(false);
    NSProcessInfo::processInfo()->setOperatingSystemVersionForTesting({13, 6, 0});
    MacWorkarounds::ActivateApp(true);
    MacWorkarounds::ActivateApp(false);
    NSApplication::sharedApplication()->setActivationObserverForTesting(nullptr);

    const std::vector<std::pair<std::string, bool>> expected = {
        {"activate", true}, {"activateIgnoringOtherApps:", true}, {"activateIgnoringOtherApps:", false}};
    EXPECT_EQ(calls, expected);
}

// ---- single instance ----

class RecordingObserver : public utils::CWLogManager::IObserver
{
public:
    void MakeRecord(logrec, const wchar_t* text, unsigned long length) override
    {
        // Copies the text by its length, because a record may contain zero bytes and the pointer
        // is only good for this call. It runs with the global log lock held, so nothing here may
        // log.
        lines.emplace_back(text, length);
    }
    void Flush() override {}
    std::vector<std::wstring> lines;
};

// A private runtime folder for the workspace registry.
class SingleInstance : public ::testing::Test
{
protected:
    // googletest builds a new fixture object for each test, so each starts with an empty registry
    // folder. A failed assertion here skips the test body.
    void SetUp() override
    {
        ASSERT_FALSE(m_Folder.Path().empty());
        m_Dir = m_Folder.Path();
        setenv("XDG_RUNTIME_DIR", m_Dir.c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }
    test_support::TempFolder m_Folder{"pyxa-single"};
    std::string m_Dir;
};

TEST_F(SingleInstance, AloneItPassesAfterOneLine)
{
    RecordingObserver observer;
    // Declared after the observer and therefore destroyed before it, as the manager does not own
    // its observer. Only one manager may exist at a time.
    utils::CWLogManager manager(&observer);
    NSBundle::mainBundle()->setBundleIdentifier("com.pyxa.test.alone");
    EXPECT_NO_THROW(MacWorkarounds::EnsureSingleInstance());
    EXPECT_NO_THROW(MacWorkarounds::EnsureSingleInstance()); // the same process again
    // One line per call and nothing about another instance: the process does not take its own
    // earlier registration for a rival.
    EXPECT_EQ(observer.lines,
              (std::vector<std::wstring>{L"bundle: com.pyxa.test.alone", L"bundle: com.pyxa.test.alone"}));

    // The registration shows up as a running application: this one.
    bool found = false;
    for (const auto& app : NSWorkspace::sharedWorkspace()->runningApplications())
        found = found || (app.processIdentifier() == getpid() && app.bundleIdentifier() &&
                          app.bundleIdentifier()->utf8() == "com.pyxa.test.alone");
    EXPECT_TRUE(found);
}

TEST_F(SingleInstance, WithoutAUsableRegistryItStarts)
{
    // A file where the registry folder should be.
    close(open((m_Dir + "/pyxa-workspace").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    RecordingObserver observer;
    utils::CWLogManager manager(&observer);
    NSBundle::mainBundle()->setBundleIdentifier("com.pyxa.test.noregistry");
    EXPECT_NO_THROW(MacWorkarounds::EnsureSingleInstance());
    // The failure is logged and the start goes ahead, so a broken runtime folder does not keep the
    // application from opening.
    EXPECT_EQ(observer.lines, (std::vector<std::wstring>{L"bundle: com.pyxa.test.noregistry",
                                                         L"single-instance registry unavailable"}));
}

// One started helper process with pipes to its standard input and output.
struct Helper
{
    // -1 means there is no process to reap; the destructor relies on it.
    pid_t pid = -1;
    int in = -1;  // we write (closing it lets a passed helper exit)
    int out = -1; // we read
    // Everything read so far, log lines included. Markers are searched for in the whole text, so
    // one that is split over two reads is still found.
    std::string output;

    bool Start(const std::string& bundle, const std::string& barrier, const char* option = nullptr)
    {
        int inPipe[2], outPipe[2];
        // Close-on-exec matters once two helpers run. Without it the second would inherit the
        // write end of the first one's input, and closing our copy would no longer give the first
        // its end of input. The dup2 actions below clear the flag for descriptors 0 and 1 only.
        if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        const std::string program = SINGLE_INSTANCE_HELPER;
        // A null option ends the list early, so the helper sees argc 3 without one and 4 with one.
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(bundle.c_str()),
                        const_cast<char*>(barrier.c_str()), const_cast<char*>(option), nullptr};
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The helper has its own copies of these ends. If ours stayed open, reading its output
        // would never report the end after it exits.
        close(inPipe[0]);
        close(outPipe[1]);
        in = inPipe[1];
        out = outPipe[0];
        return rc == 0;
    }

    // Reads until the helper reports its outcome; false after the time limit.
    bool WaitForOutcome(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output.find("passed\n") == std::string::npos && output.find("refused:") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            // Poll waits only for the time left. A timeout or an interrupting signal goes back to
            // the top, where the remaining time is worked out again.
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = read(out, buffer, sizeof buffer);
            // The end of the pipe before any outcome means that the helper is gone, for example
            // with "failed:" or because the barrier never appeared, so waiting longer is useless.
            if (n <= 0)
                return output.find("refused:") != std::string::npos;
            output.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    bool Passed() const { return output.find("passed\n") != std::string::npos; }

    // Ends the helper (closing its input) and returns its exit status.
    int Finish()
    {
        // A helper that passed blocks reading its input; closing this end lets that read return 0
        // and the helper exit with 0.
        if (in >= 0)
            close(in);
        in = -1;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // With WNOHANG, waitpid returns 0 while the helper is still running. It is asked about
        // every millisecond for up to 10 s and then killed, which makes the result -1 because it
        // did not exit by itself.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            usleep(1000);
        }
        if (out >= 0)
            close(out);
        out = -1;
        // Marks the helper as reaped, so the destructor does not wait for it a second time.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Helper()
    {
        // A failed ASSERT leaves the test early; this still ends the helper and closes the pipes.
        if (pid > 0)
            Finish();
    }
};

TEST_F(SingleInstance, OfTwoProcessesStartedTogetherExactlyOnePasses)
{
    const std::string bundle = "com.pyxa.test.race";
    for (int round = 0; round < 5; ++round) {
        // Each round needs a new name: a barrier file left from the round before would let the
        // first helper run before the second has started.
        const std::string barrier = m_Dir + "/start-" + std::to_string(round);
        Helper a, b;
        ASSERT_TRUE(a.Start(bundle, barrier));
        ASSERT_TRUE(b.Start(bundle, barrier));
        // Created only after both helpers are started. Each looks for it every 200 microseconds,
        // so they reach the check at nearly the same moment.
        close(open(barrier.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_TRUE(a.WaitForOutcome(std::chrono::seconds(20))) << a.output;
        ASSERT_TRUE(b.WaitForOutcome(std::chrono::seconds(20))) << b.output;
        // Unequal means exactly one passed; two winners and two losers both fail here.
        ASSERT_NE(a.Passed(), b.Passed()) << "round " << round << "\nA: " << a.output << "\nB: " << b.output;

        Helper& winner = a.Passed() ? a : b;
        Helper& loser = a.Passed() ? b : a;
        EXPECT_NE(loser.output.find("log: bundle: " + bundle + "\n"), std::string::npos) << loser.output;
        EXPECT_NE(loser.output.find("log: Another instance is pid: " + std::to_string(winner.pid) + "\n"),
                  std::string::npos)
            << loser.output;
        EXPECT_NE(loser.output.find("refused: Another instance is already running"), std::string::npos);
        // Exit code 3 is a refusal where the running copy did not show itself. The winner was
        // started without "--reopen", so it cannot answer. It has to end before the next round,
        // which uses the same bundle identifier.
        EXPECT_EQ(loser.Finish(), 3);
        EXPECT_EQ(winner.Finish(), 0);
    }

    // Once the holder has ended, the next start passes.
    const std::string barrier = m_Dir + "/start-last";
    close(open(barrier.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    Helper next;
    ASSERT_TRUE(next.Start(bundle, barrier));
    ASSERT_TRUE(next.WaitForOutcome(std::chrono::seconds(20))) << next.output;
    EXPECT_TRUE(next.Passed()) << next.output;
    EXPECT_EQ(next.Finish(), 0);
}

TEST_F(SingleInstance, ASecondLaunchAsksTheRunningOneToShowItselfAndSaysWhetherItDid)
{
    const std::string barrier = m_Dir + "/start";
    close(open(barrier.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    for (const bool answers : {true, false}) {
        const std::string bundle = answers ? "com.pyxa.test.reopen" : "com.pyxa.test.deaf";
        Helper running, second;
        ASSERT_TRUE(running.Start(bundle, barrier, answers ? "--reopen" : nullptr));
        ASSERT_TRUE(running.WaitForOutcome(std::chrono::seconds(20))) << running.output;
        // The first copy must hold the registration before the second starts, otherwise this would
        // be a race with an open winner.
        ASSERT_TRUE(running.Passed()) << running.output;

        ASSERT_TRUE(second.Start(bundle, barrier));
        ASSERT_TRUE(second.WaitForOutcome(std::chrono::seconds(20))) << second.output;
        EXPECT_NE(second.output.find("refused: Another instance is already running"), std::string::npos);
        if (answers) {
            EXPECT_NE(second.output.find("log: Another instance showed its window\n"), std::string::npos)
                << second.output;
            // Exit code 5 stands for a refusal after the running copy confirmed the request, as
            // against 3 in the other branch.
            EXPECT_EQ(second.Finish(), 5);
            // The running one was told; it goes on running.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // WaitForOutcome would return at once, since "passed" is already in the text, so the
            // pipe is read here directly until the new line arrives.
            while (running.output.find("reopened\n") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                pollfd p{running.out, POLLIN, 0};
                char buffer[256];
                if (poll(&p, 1, 100) > 0) {
                    const ssize_t n = read(running.out, buffer, sizeof buffer);
                    if (n > 0)
                        running.output.append(buffer, static_cast<size_t>(n));
                }
            }
            EXPECT_NE(running.output.find("reopened\n"), std::string::npos) << running.output;
        } else {
            // A copy that does not listen cannot be reached: the start is refused as before.
            EXPECT_NE(second.output.find("log: Another instance could not be reached\n"), std::string::npos)
                << second.output;
            EXPECT_EQ(second.Finish(), 3);
        }
        // Exit code 0 shows that the first copy was still running normally and ended only because
        // its input was closed.
        EXPECT_EQ(running.Finish(), 0);
    }
}

} // namespace
