// The meter through Qt Multimedia against a real PulseAudio daemon of the test's own: a pipe
// source stands in for a microphone, and a tone written into its pipe moves the bars.

#include "settings/QAudioMeter.h"
#include "support/widgets/WidgetTest.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int c_WaitMs = 20000;

// A PulseAudio daemon in the test's runtime folder, with one pipe source; stopped at the end.
class PulseDaemon
{
public:
    PulseDaemon(const QString& source, const QString& fifo)
    {
        const QString program = QStandardPaths::findExecutable("pulseaudio");
        if (program.isEmpty())
            return;
        const QByteArray path = program.toLocal8Bit();
        const QByteArray pipe =
            QStringLiteral("--load=module-pipe-source source_name=%1 file=%2 format=float32le "
                           "rate=48000 channels=2")
                .arg(source, fifo)
                .toLocal8Bit();
        m_pid = fork();
        if (m_pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl(path.constData(), "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                  "--use-pid-file=no", "--system=false",
                  "--load=module-native-protocol-unix auth-anonymous=1", pipe.constData(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~PulseDaemon()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

} // namespace

TEST(MeterWithPulseAudio, ATonePlayedIntoTheSourceMovesTheBars)
{
    // The meter reads PulseAudio only, but Qt Multimedia also lists ALSA's devices, loading each
    // of its plug-ins: minutes under the thread checker. An empty ALSA configuration lists none.
    qputenv("ALSA_CONFIG_PATH", "/dev/null");
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString fifo = runtime + "/tone.fifo";
    // Writes into the pipe after the daemon went fail instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    auto daemon = std::make_unique<PulseDaemon>("pyxa_meter_test", fifo);
    if (!daemon->Started())
        GTEST_SKIP() << "no pulseaudio";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return QFile::exists(runtime + "/pulse/native") && QFile::exists(fifo); }, c_WaitMs));

    // A full-scale square wave on the left, silence on the right, for as long as the test runs.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const int fd = open(fifo.toLocal8Bit().constData(), O_WRONLY);
        if (fd < 0)
            return;
        std::vector<float> block(2 * 480);
        for (std::size_t f = 0; f < block.size() / 2; ++f)
            block[2 * f] = (f / 24) % 2 ? -1.0f : 1.0f;
        // At the sound's own pace: the pipe source posts whatever it reads at once, so a writer
        // going flat out floods the meter with minutes of sound a second.
        auto next = std::chrono::steady_clock::now();
        while (!stop) {
            if (write(fd, block.data(), block.size() * sizeof(float)) < 0 && errno != EINTR)
                break;
            next += std::chrono::milliseconds(10); // 480 frames at 48 kHz
            std::this_thread::sleep_until(next);
        }
        close(fd);
    });

    {
        QAudioMeter meter;
        meter.SetDeviceName("PYXA_Meter_Test");
        meter.SetActive(true);
        EXPECT_TRUE(QTest::qWaitFor([&] { return meter.HasInput(); }, c_WaitMs));
        EXPECT_TRUE(QTest::qWaitFor([&] { return meter.Level(0).rmsDb > -1.0f; }, c_WaitMs));
        EXPECT_GT(meter.Level(0).overCount, 0u);
        EXPECT_LT(meter.Level(1).rmsDb, -60.0f);
        meter.SetActive(false);
    }
    stop = true;
    // The writer may be waiting for the daemon to read: stopping the daemon ends its write.
    daemon.reset();
    writer.join();
}
