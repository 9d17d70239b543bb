/*
 * Drives QAudioMeter with synthetic signals at three depths: its IO device alone, the widget over
 * a fake capture backend, and the widget over a fake Core Audio system. A signal is a function of
 * channel and absolute frame number, which Samples encodes in the sample kind of a given format.
 * The device tests write those bytes straight in and inspect the windows that the callback hands
 * to a Recorder. The fixture tests activate a meter, let its lookups settle and write one window
 * of 1600 frames into the target of the created input, then read levels, pixels or search state
 * from the widget. Delivery has to come after the lookups, because it needs an input that already
 * exists.
 */
#include "FakeMedia.h"
#include "settings/QAudioMeter.h"

#include <QTest>
#include <pyxa_coreaudio/FakeAudioSystem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

using namespace settingstest;
using Level = QAudioMeter::ChannelLevel;

namespace {

// Upper limit in milliseconds for waits on a condition; qWaitFor returns as soon as the condition
// holds, so a passing run does not spend it.
constexpr int c_WaitMs = 20000;
// The level of a window without signal. For a float, min() would be the smallest positive number,
// so the most negative value has to come from lowest().
constexpr float c_Lowest = std::numeric_limits<float>::lowest();

using Signal = std::function<double(int channel, std::uint64_t frame)>;

// Interleaved samples of the format's kind, full scale 1.
QByteArray Samples(const QAudioFormat& format, std::uint64_t first, std::uint64_t frames,
                   const Signal& signal)
{
    const int channels = format.channelCount(), bytes = format.sampleSize() / 8;
    // The zero fill matters for 64-bit float: the Float branch copies 4 bytes into a slot of 8,
    // and the rest of the slot must still be defined.
    QByteArray data(int(frames) * channels * bytes, '\0');
    char* out = data.data();
    // Frames count from `first`, not from 0, so a signal split over several buffers continues in
    // phase.
    for (std::uint64_t f = first; f < first + frames; ++f) {
        for (int c = 0; c < channels; ++c, out += bytes) {
            const double x = signal(c, f);
            if (format.sampleType() == QAudioFormat::Float) {
                const float v = float(x);
                std::memcpy(out, &v, 4);
            } else if (bytes == 4) {
                // The two halves scale differently because the integer range is lopsided: 1.0
                // gives 2147483647 and -1.0 gives -2147483648, so full scale reaches both ends
                // without overflowing.
                const std::int32_t v = std::int32_t(x >= 0 ? x * 2147483647.0 : x * 2147483648.0);
                std::memcpy(out, &v, 4);
            } else if (bytes == 2) {
                const std::int16_t v = std::int16_t(x >= 0 ? x * 32767.0 : x * 32768.0);
                std::memcpy(out, &v, 2);
            } else {
                *out = char(std::uint8_t(128 + x * 127));
            }
        }
    }
    return data;
}

struct Recorder
{
    struct Window
    {
        std::uint64_t end;
        Level levels[2];
        bool oneChannel;
    };
    // A plain function with an owner pointer, as the device's constructor takes them. It reads two
    // levels whatever the channel count and copies them, so a recorded window does not change with
    // later reports.
    static void Callback(void* owner, std::uint64_t end, const Level* levels, bool oneChannel)
    {
        static_cast<Recorder*>(owner)->windows.push_back({end, {levels[0], levels[1]}, oneChannel});
    }
    std::vector<Window> windows;
};

// Couples a device with the recorder it reports to. The device holds the recorder's address, and
// members are destroyed in reverse order, so `recorder` has to stay declared before `device`.
struct Analyser
{
    explicit Analyser(const QAudioFormat& format) : device(&Recorder::Callback, &recorder)
    {
        // A QIODevice refuses writes until it is opened for writing.
        device.open(QIODevice::WriteOnly);
        device.SetFormat(format);
        this->format = format;
    }
    void Write(std::uint64_t frames, const Signal& signal)
    {
        // The device's own frame position is the start of the next buffer: after a write of 500
        // frames the signal resumes at frame 500.
        const QByteArray data = Samples(format, device.Position(), frames, signal);
        EXPECT_EQ(device.write(data), data.size());
    }

    QAudioFormat format;
    Recorder recorder;
    QAudioMeter::QAudioIODevice device;
};

// Within a few steps per component: the one-pixel peak line is drawn antialiased.
bool Near(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) <= 16 && std::abs(a.green() - b.green()) <= 16 &&
           std::abs(a.blue() - b.blue()) <= 16;
}

// The sign flips every 16 frames, a period of 32, so a window of 1600 holds 50 whole periods. Its
// RMS equals its peak: amplitude 0.1 reads -20 dB for both.
double Square(std::uint64_t f, double amplitude)
{
    return (f / 16) % 2 ? -amplitude : amplitude;
}

// 1500 Hz: 50 whole periods per window, a sample on every crest.
double Sine(std::uint64_t f, double amplitude)
{
    return amplitude * std::sin(2 * M_PI * 1500.0 * double(f) / 48000.0);
}

} // namespace

TEST(AudioMeter, LevelsOfEachSampleKindInMonoAndStereo)
{
    struct SignalCase
    {
        const char* what;
        std::function<double(std::uint64_t)> signal;
        float rmsDb, peakDb; // c_Lowest: an empty window
        bool over;
        // NaN has no integer counterpart, and converting it to one is undefined in C++, so such a
        // case runs for float samples alone.
        bool floatOnly;
    };
    // Expected levels are 20 x log10 of the amplitude: 0.5 gives -6.0206 dB. A sine's RMS is its
    // peak divided by the square root of 2, hence -3.0103 dB at full scale. NaN samples must read
    // like silence.
    const SignalCase cases[] = {
        {"full-scale square", [](std::uint64_t f) { return Square(f, 1.0); }, 0.0f, 0.0f, true, false},
        {"full-scale sine", [](std::uint64_t f) { return Sine(f, 1.0); }, -3.0103f, 0.0f, true, false},
        {"square at half scale", [](std::uint64_t f) { return Square(f, 0.5); }, -6.0206f, -6.0206f, false,
         false},
        {"silence", [](std::uint64_t) { return 0.0; }, c_Lowest, c_Lowest, false, false},
        {"not a number", [](std::uint64_t) { return std::nan(""); }, c_Lowest, c_Lowest, false, true},
    };
    const std::pair<QAudioFormat::SampleType, int> kinds[] = {
        {QAudioFormat::Float, 32}, {QAudioFormat::SignedInt, 16}, {QAudioFormat::SignedInt, 32}};
    for (const auto& kind : kinds) {
        for (int channels : {1, 2}) {
            for (const SignalCase& s : cases) {
                if (s.floatOnly && kind.first != QAudioFormat::Float)
                    continue;
                SCOPED_TRACE(testing::Message()
                             << s.what << ", " << kind.second << " bits, " << channels << " ch");
                // A fresh device for each combination, since a peak held from a loud case would
                // show up in the silent one after it.
                Analyser a(PcmFormat(kind.first, kind.second, channels));
                // The second channel, when there is one, is a quiet square: the channels stay apart.
                a.Write(1600, [&](int c, std::uint64_t f) { return c == 0 ? s.signal(f) : Square(f, 0.1); });
                ASSERT_EQ(a.recorder.windows.size(), 1u);
                const auto& w = a.recorder.windows[0];
                EXPECT_EQ(w.end, 1600u);
                EXPECT_EQ(w.oneChannel, channels == 1);
                const Level& l = w.levels[0];
                if (s.rmsDb == c_Lowest) {
                    EXPECT_EQ(l.rmsDb, c_Lowest);
                    EXPECT_EQ(l.peakDb, c_Lowest);
                } else {
                    // The tolerance absorbs the integer encoding: at 16 bits, 0.5 x 32767 is cut
                    // to 16383, a change far below 0.01 dB.
                    EXPECT_NEAR(l.rmsDb, s.rmsDb, 0.01);
                    EXPECT_NEAR(l.peakDb, s.peakDb, 0.01);
                }
                // Tests that overs were counted, not how many.
                EXPECT_EQ(l.overCount > 0, s.over);
                if (channels == 2) {
                    EXPECT_NEAR(w.levels[1].rmsDb, -20.0, 0.01);
                    EXPECT_EQ(w.levels[1].overCount, 0u);
                } else {
                    EXPECT_EQ(w.levels[1].rmsDb, c_Lowest);
                }
            }
        }
    }
}

// Windows end at whole multiples of 1600 frames of all audio received, whatever the buffers.
TEST(AudioMeter, OneReportPerWindowAcrossBuffers)
{
    Analyser a(PcmFormat(QAudioFormat::Float, 32, 2));
    const Signal loud = [](int, std::uint64_t f) { return Square(f, 1.0); };
    a.Write(500, loud);
    a.Write(700, loud);
    // 500 + 700 = 1200 frames, still short of a window; the next 400 complete it exactly.
    EXPECT_TRUE(a.recorder.windows.empty());
    a.Write(400, loud);
    ASSERT_EQ(a.recorder.windows.size(), 1u);
    EXPECT_EQ(a.recorder.windows[0].end, 1600u);

    a.Write(1000, loud);
    // 1600 + 1000 frames are in already, so this brings the total to 48000, or 30 windows. One
    // write thus closes 29 windows, the first of them begun by the previous buffer.
    a.Write(48000 - 2600, loud);
    ASSERT_EQ(a.recorder.windows.size(), 30u);
    for (std::size_t i = 0; i < a.recorder.windows.size(); ++i)
        EXPECT_EQ(a.recorder.windows[i].end, 1600u * (i + 1));
    EXPECT_EQ(a.device.LastPosition(), 48000u);
}

TEST(AudioMeter, ThePeakFallsSixDecibelsPerSecondWhileTheFillFollowsEachWindow)
{
    Analyser a(PcmFormat(QAudioFormat::Float, 32, 1));
    a.Write(1600, [](int, std::uint64_t f) { return Square(f, 1.0); });
    // 1600 + 49600 = 51200 frames, 32 windows: the burst fills the first, and the other 31 are
    // silent.
    a.Write(49600, [](int, std::uint64_t) { return 0.0; });
    const auto& windows = a.recorder.windows;
    ASSERT_EQ(windows.size(), 32u);
    // Windows ending at 3200 and 51200 report the held peak of 1 and 48001 frames after the burst.
    const Level& early = windows[1].levels[0];
    const Level& late = windows[31].levels[0];
    EXPECT_EQ(early.rmsDb, c_Lowest);
    EXPECT_EQ(late.rmsDb, c_Lowest);
    // The two windows end 48000 frames apart, one second at 48 kHz, so the difference is the fall
    // per second itself.
    EXPECT_NEAR(late.peakDb - early.peakDb, -6.0, 0.001);
    // Starts by comparing windows 2 and 1, the first two silent ones. At 6 dB per second a window
    // of 1600 frames lowers the peak by 0.2 dB.
    for (std::size_t i = 2; i < windows.size(); ++i)
        EXPECT_LT(windows[i].levels[0].peakDb, windows[i - 1].levels[0].peakDb);
}

// Formats the device's nearest format may bring: more channels than two are skipped past, and
// sample kinds that are not read leave the levels alone instead of reading past the data.
TEST(AudioMeter, OtherChannelCountsAndSampleKindsAreReadSafely)
{
    Analyser six(PcmFormat(QAudioFormat::SignedInt, 16, 6));
    // Channel 1 alone is silent, between loud neighbours: a wrong stride over the six channels
    // would pull their samples into it and lift its level off c_Lowest.
    six.Write(1600, [](int c, std::uint64_t f) { return c == 0 || c > 1 ? Square(f, 1.0) : 0.0; });
    ASSERT_EQ(six.recorder.windows.size(), 1u);
    EXPECT_NEAR(six.recorder.windows[0].levels[0].rmsDb, 0.0, 0.01);
    EXPECT_EQ(six.recorder.windows[0].levels[1].rmsDb, c_Lowest);

    QAudioFormat unsigned8 = PcmFormat(QAudioFormat::UnSignedInt, 8, 2);
    QAudioFormat bigEndian = PcmFormat(QAudioFormat::SignedInt, 16, 2);
    bigEndian.setByteOrder(QAudioFormat::BigEndian);
    QAudioFormat float64 = PcmFormat(QAudioFormat::Float, 64, 1);
    for (const QAudioFormat& format : {unsigned8, bigEndian, float64}) {
        Analyser a(format);
        // Two windows' worth of frames, so a missing report cannot be put down to too little data.
        // The position must still advance by 3200.
        a.Write(3200, [](int, std::uint64_t f) { return Square(f, 1.0); });
        EXPECT_TRUE(a.recorder.windows.empty());
        EXPECT_EQ(a.device.Position(), 3200u);
    }
}

namespace {

// Offers two devices through a fake backend: a desk microphone that no test asks for, and the
// studio device, whose nearest format is `captured`. `scope` is initialised from `backend`, so the
// order of the two members matters.
struct MeterFixture : testing::Test
{
    MeterFixture()
        : backend(std::make_shared<FakeAudioBackend>()), scope({backend}),
          captured(PcmFormat(QAudioFormat::Float, 32, 2))
    {
        // Float samples of 16 bits do not exist: every device answers with its nearest format.
        backend->m_devices = {{"Desk microphone", {}, PcmFormat(QAudioFormat::SignedInt, 16, 1)},
                              {"pyxa studio (wireless)", {}, captured}};
    }

    // Writes a window of samples as the capture does.
    void Deliver(const Signal& signal)
    {
        // A failing ASSERT returns from Deliver, not from the test that called it, which carries
        // on with its own checks.
        ASSERT_TRUE(LookupsSettled());
        ASSERT_FALSE(backend->m_created.empty());
        // The newest input is taken, so a test with several meters in turn has to deliver before
        // it activates the next one.
        auto& record = *backend->m_created.back().second;
        ASSERT_TRUE(record.target);
        const QByteArray data = Samples(record.format, 0, 1600, signal);
        record.target->write(data);
    }

    std::shared_ptr<FakeAudioBackend> backend;
    AudioCatalogueScope scope;
    QAudioFormat captured;
};

} // namespace

TEST_F(MeterFixture, CapturesFromTheDeviceOfItsNameInTheFormatTheDeviceOffers)
{
    QAudioMeter meter;
    meter.SetDeviceName("Pyxa Studio (Wireless)");
    EXPECT_FALSE(meter.HasInput());
    meter.SetActive(true);
    ASSERT_TRUE(LookupsSettled());
    ASSERT_EQ(backend->m_created.size(), 1u);
    EXPECT_EQ(backend->m_created[0].first, "pyxa studio (wireless)");
    const auto& input = *backend->m_created[0].second;
    EXPECT_EQ(input.format, captured);
    EXPECT_TRUE(input.running);
    EXPECT_EQ(input.target, meter.Device());
    EXPECT_TRUE(meter.IsRepainting());

    Deliver([](int c, std::uint64_t f) { return c == 0 ? Square(f, 1.0) : 0.0; });
    EXPECT_NEAR(meter.Level(0).rmsDb, 0.0, 0.01);
    EXPECT_EQ(meter.Level(1).rmsDb, c_Lowest);

    // Stopping empties the bars; starting again captures again without a new search.
    meter.SetActive(false);
    EXPECT_FALSE(input.running);
    EXPECT_FALSE(meter.IsRepainting());
    // A stopped meter reads the floor, whereas a silent channel of a running one reads c_Lowest.
    EXPECT_EQ(meter.Level(0).rmsDb, QAudioMeter::c_FloorDb);
    const int listings = backend->m_listings;
    meter.SetActive(true);
    // The repeated activation must change nothing: `starts` is 2 from the first activation and the
    // restart, not 3.
    meter.SetActive(true);
    EXPECT_EQ(input.starts, 2);
    EXPECT_EQ(backend->m_listings, listings);
    EXPECT_EQ(backend->m_created.size(), 1u);
}

// The input delivers on a thread of its own while the main thread reads the levels to paint them:
// they cross under the meter's lock.
TEST_F(MeterFixture, LevelsDeliveredOnTheCaptureThreadReachTheMainThread)
{
    QAudioMeter meter;
    meter.SetDeviceName("pyxa studio (wireless)");
    meter.SetActive(true);
    ASSERT_TRUE(LookupsSettled());
    ASSERT_FALSE(backend->m_created.empty());
    const auto& record = *backend->m_created.back().second;
    ASSERT_TRUE(record.target);
    const QByteArray data =
        Samples(record.format, 0, 1600, [](int c, std::uint64_t f) { return c == 0 ? Square(f, 1.0) : 0.0; });
    std::atomic<bool> delivered{false};
    std::thread capture([&] {
        record.target->write(data);
        delivered = true;
    });
    // Keeps reading while the other thread writes, so the two can overlap. The flag is set after
    // the write whatever its outcome, so the loop ends.
    while (!delivered)
        static_cast<void>(meter.Level(0));
    // Joined ahead of the checks: leaving the test with a joinable std::thread would terminate the
    // program.
    capture.join();
    EXPECT_NEAR(meter.Level(0).rmsDb, 0.0, 0.01);
    EXPECT_EQ(meter.Level(1).rmsDb, c_Lowest);
}

// No device of the name: nothing is captured, from the default microphone or any other, until
// the device is listed.
TEST_F(MeterFixture, WithoutItsDeviceItCapturesNothingUntilTheDeviceIsListed)
{
    // Drops the studio device but keeps the desk microphone, so a fallback to another input would
    // show in `m_created`.
    backend->m_devices.pop_back();
    QAudioMeter meter;
    meter.SetDeviceName("Pyxa Studio (Wireless)");
    meter.SetActive(true);
    ASSERT_TRUE(LookupsSettled());
    EXPECT_TRUE(backend->m_created.empty());
    EXPECT_FALSE(meter.HasInput());
    EXPECT_TRUE(meter.IsSearching());
    EXPECT_EQ(meter.Level(0).rmsDb, QAudioMeter::c_FloorDb);

    {
        // The meter is still searching, so the list changes under the backend's lock; the block
        // releases it before the wait starts.
        auto lock = backend->Lock();
        backend->m_devices.push_back({"Pyxa Studio (Wireless)", {}, captured});
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !backend->m_created.empty(); }, c_WaitMs));
    EXPECT_TRUE(backend->m_created[0].second->running);
    EXPECT_FALSE(meter.IsSearching());
    EXPECT_TRUE(meter.IsRepainting());

    // Stopped while still searching: the search ends too.
    QAudioMeter other;
    other.SetDeviceName("Elsewhere");
    other.SetActive(true);
    EXPECT_TRUE(other.IsSearching());
    other.SetActive(false);
    // Waits for a lookup still under way, whose late result must not revive the search.
    ASSERT_TRUE(LookupsSettled());
    EXPECT_FALSE(other.IsSearching());
    EXPECT_FALSE(other.HasInput());
}

TEST_F(MeterFixture, PaintsTheLevelFillAndPeakLineOfEachChannel)
{
    struct Case
    {
        const char* what;
        Signal signal;
        // Row 2 lies in the first channel's bar, row 8 in the second's, and row 5 in the gap
        // between them.
        std::vector<std::pair<QPoint, QColor>> pixels;
    };
    const QColor background("#1C1C1C"), track("#2C2C2C"), fill("#6EFF05"), peak("#2A9E47"),
        overFill("#9E2A2A");
    const Case cases[] = {
        // Sine of amplitude 0.5: fill to 68 of 77 pixels (-9 dB), peak line at 70 (-6 dB).
        // Channel 2 silent: an empty track.
        {"half-scale sine over silence",
         [](int c, std::uint64_t f) { return c == 0 ? Sine(f, 0.5) : 0.0; },
         {{{30, 2}, fill},
          {{66, 2}, fill},
          {{70, 2}, peak},
          {{74, 2}, track},
          {{30, 5}, background},
          {{30, 8}, track}}},
        // Full scale: a full bar in the over colour, the peak line just past the right end.
        {"full-scale square on both",
         [](int, std::uint64_t f) { return Square(f, 1.0); },
         {{{30, 2}, overFill}, {{75, 2}, overFill}, {{30, 8}, overFill}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QAudioMeter meter;
        meter.SetDeviceName("pyxa studio (wireless)");
        meter.SetActive(true);
        Deliver(c.signal);
        const QImage grab = meter.grab().toImage();
        // The pixel positions are absolute, so they mean something at exactly this size. A grab is
        // measured in device pixels, which also requires a ratio of 1.
        ASSERT_EQ(grab.size(), QSize(77, 10));
        for (const auto& [at, colour] : c.pixels)
            EXPECT_TRUE(Near(grab.pixelColor(at), colour))
                << at.x() << "," << at.y() << " " << qPrintable(grab.pixelColor(at).name());
        meter.SetActive(false);
        const QImage stopped = meter.grab().toImage();
        EXPECT_EQ(stopped.pixelColor(30, 2), track);
        EXPECT_EQ(stopped.pixelColor(30, 8), track);
    }
}

TEST_F(MeterFixture, AOneChannelInputShowsItsChannelInBothBars)
{
    backend->m_devices[1].nearest = PcmFormat(QAudioFormat::SignedInt, 16, 1);
    QAudioMeter meter;
    meter.SetDeviceName("pyxa studio (wireless)");
    meter.SetActive(true);
    Deliver([](int, std::uint64_t f) { return Sine(f, 0.5); });
    EXPECT_TRUE(meter.OneChannel());
    const QImage grab = meter.grab().toImage();
    // Columns 10 and 40 lie in the fill, 70 on the peak line and 74 on the bare track, as for the
    // same sine in the painting test.
    for (int x : {10, 40, 70, 74})
        EXPECT_EQ(grab.pixelColor(x, 2), grab.pixelColor(x, 8)) << x;
    // Equal rows alone would also pass with two empty bars.
    EXPECT_EQ(grab.pixelColor(40, 8), QColor("#6EFF05"));
}

// A virtual microphone is found by its device's name and captured through the platform's audio
// client, as any program records it: no sound server takes part. A device published later is
// found by the meter's next look.
TEST(AudioMeterVirtualMicrophone, CapturesTheDeviceOfItsNameThroughTheAudioClient)
{
    // Installs the fake audio system for the duration of the test. It is declared ahead of the
    // meters, so they are destroyed while the fake is still in place.
    struct AudioSystemScope
    {
        AudioSystemScope() { pyxa_coreaudio::SetAudioBackend(audio); }
        ~AudioSystemScope() { pyxa_coreaudio::SetAudioBackend(nullptr); }
        std::shared_ptr<pyxa_coreaudio::FakeAudioSystem> audio =
            std::make_shared<pyxa_coreaudio::FakeAudioSystem>();
    } system;
    auto& audio = system.audio;
    const AudioObjectID studio = audio->AddDevice("aud_Studio \"1\"", "Pyxa Studio Microphone", true, false);
    audio->AddDevice("aud_Speakers", "Speakers", false, true);
    auto virtualMics = std::make_shared<CVirtualMicrophoneBackend>();
    AudioCatalogueScope scope({virtualMics});

    const QList<SAudioInputInfo> listed = virtualMics->Inputs();
    // The speakers were added too, but must not be listed as an input.
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].name, "Pyxa Studio Microphone");
    EXPECT_EQ(listed[0].id, "aud_Studio \"1\"");

    QAudioMeter meter;
    meter.SetDeviceName("pyxa studio microphone");
    meter.SetActive(true);
    ASSERT_TRUE(LookupsSettled());
    ASSERT_TRUE(meter.HasInput());
    EXPECT_TRUE(audio->IsStarted(studio));
    // One IO cycle of a full-scale square on the first channel, silence on the second.
    std::vector<float> samples(2 * 1600);
    // Even indices are the first channel; odd ones keep their initial 0. The 48-frame period does
    // not divide 1600, which is harmless: a square at full scale has an RMS of 1 over any stretch.
    for (std::size_t f = 0; f < 1600; ++f)
        samples[2 * f] = (f / 24) % 2 ? 1.0f : -1.0f;
    const AudioTimeStamp now{};
    audio->RunIOCycle(studio, 1600, now, now, now, samples);
    // Read without waiting, so the cycle must have delivered its samples by the time RunIOCycle
    // returns.
    EXPECT_NEAR(meter.Level(0).rmsDb, 0.0, 0.01);
    EXPECT_EQ(meter.Level(1).rmsDb, c_Lowest);
    meter.SetActive(false);
    EXPECT_FALSE(audio->IsStarted(studio));

    QAudioMeter late;
    late.SetDeviceName("Pyxa Late Microphone");
    late.SetActive(true);
    ASSERT_TRUE(LookupsSettled());
    EXPECT_TRUE(late.IsSearching());
    // Added once the first look has come back empty, so finding it takes a further look.
    const AudioObjectID lateDevice = audio->AddDevice("aud_Late", "Pyxa Late Microphone", true, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return audio->IsStarted(lateDevice); }, c_WaitMs));
    late.SetActive(false);
}
