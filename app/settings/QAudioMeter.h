#pragma once

// The microphone level meter in a settings page's header: two bars, the first channel above the
// second, each with a fill for the mean level of the last 1/30 s, a line for the decaying peak,
// and red colours when the signal came near full scale. It captures from the audio input device
// of the camera's microphone name into an analysis device of its own.

#include "settings/AudioInputs.h"

#include <QBrush>
#include <QIODevice>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class QAudioMeter : public QWidget
{
    Q_OBJECT
public:
    // One channel's result of one window.
    struct ChannelLevel
    {
        float rmsDb;             // mean power, dB relative to full scale
        float peakDb;            // peak power, dB
        std::uint32_t overCount; // samples whose power exceeded the over threshold
    };

    static constexpr float c_FloorDb = -72.0f;
    static constexpr ChannelLevel c_Floor{c_FloorDb, c_FloorDb, 0};

    // Turns interleaved samples into levels, one report per window of 1600 frames (1/30 s at
    // 48000 frames per second), windows aligned to multiples of 1600 frames of all audio received.
    class QAudioIODevice : public QIODevice
    {
    public:
        // Called on the delivering thread at the end of each window with both channels' levels.
        using LevelCallback = void (*)(void* owner, std::uint64_t windowEnd, const ChannelLevel* levels,
                                       bool oneChannel);

        static constexpr double c_LogDecay = -2.8782313662425572e-05;
        // 6 dB of power per 48000 frames.
        static constexpr double c_DecayPerFrame = 0.9999712181005443;
        // Magnitude above 0.5, about -6 dB.
        static constexpr double c_OverThreshold = 0.25;
        static constexpr std::uint32_t c_Window = 1600;
        static constexpr double c_LogWindow = 7.3777589082278725;

        QAudioIODevice(LevelCallback callback, void* owner);

        // The format the input delivers in; set before it starts.
        void SetFormat(const QAudioFormat& format) { m_format = format; }
        // Analyses `frames` interleaved frames that start at frame `start`. 32-bit float, and 16-
        // or 32-bit signed integer samples are read; any other kind is left alone. Channels past
        // the second are skipped.
        void Analyse(const char* data, std::uint64_t frames, std::uint64_t start, bool isFloat, int bits,
                     int channels);

        bool isSequential() const override { return true; }
        std::uint64_t Position() const { return m_position; }
        std::uint64_t LastPosition() const { return m_lastPosition; }

    protected:
        qint64 readData(char* data, qint64 maxLength) override;
        qint64 writeData(const char* data, qint64 length) override;

    private:
        struct ChannelState
        {
            double sumOfSquares = 0;
            double hold = 0; // decaying peak power
            double peak = 0; // peak power of the current window
            std::uint32_t overCount = 0;
        };

        template <class Sample>
        void Run(const char* data, std::uint64_t frames, std::uint64_t start, int channels);
        void Report(std::uint64_t windowEnd);

        LevelCallback m_callback;
        void* m_owner;
        QAudioFormat m_format;
        std::uint64_t m_lastPosition = 0;
        ChannelState m_channels[2];
        std::uint64_t m_position = 0;
        bool m_oneChannel = false;
    };

    static constexpr int c_RepaintIntervalMs = 16;
    // How often a meter whose microphone is not listed looks for it again while it runs.
    static constexpr int c_RetryIntervalMs = 1000;

    explicit QAudioMeter(QWidget* parent = nullptr,
                         std::shared_ptr<CAudioInputCatalogue> catalogue = CAudioInputCatalogue::Instance());
    ~QAudioMeter() override;

    // The audio input device to use; set once, before the first start.
    void SetDeviceName(const QString& name) { m_deviceName = name; }
    // Captures exactly while on.
    void SetActive(bool on);
    // The input device chosen for the meter's name and the format to capture it in.
    struct SInputChoice
    {
        bool found = false;
        SAudioInputInfo input;
        QAudioFormat format;
    };

    // Chooses the input device of the meter's name off the main thread (CDeviceLookup), then makes
    // the input, and starts it when the meter runs. Without a device of that name nothing is
    // captured (never the default microphone), and a running meter looks again later.
    void GetAudioInput();

    bool IsActive() const { return m_active; }
    bool HasInput() const { return m_input != nullptr; }
    bool IsRepainting() const { return m_repaintTimer != -1; }
    // A choice is being made, or the next one is due.
    bool IsSearching() const { return m_choosing || m_retryTimer != -1; }
    ChannelLevel Level(int channel) const;
    bool OneChannel() const;
    QAudioIODevice* Device() { return &m_device; }

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    static void OnLevels(void* owner, std::uint64_t windowEnd, const ChannelLevel* levels, bool oneChannel);
    void OnInputChosen(const SInputChoice& choice);
    void StartInput();
    void StopInput();
    void PaintBar(QPainter& painter, int x1, int y1, int x2, int y2, const ChannelLevel& level);

    std::shared_ptr<CAudioInputCatalogue> m_catalogue;
    // A standard mutex, so that the thread checker sees the delivering thread's hand-over.
    mutable std::mutex m_lock;
    ChannelLevel m_levels[2]{c_Floor, c_Floor}; // under m_lock
    bool m_oneChannel = false;                  // under m_lock
    std::unique_ptr<IAudioInputStream> m_input;
    QString m_deviceName;
    std::atomic<bool> m_active{false}; // read by the delivering thread
    QAudioIODevice m_device;
    int m_repaintTimer = -1;
    int m_retryTimer = -1;
    bool m_choosing = false;
    bool m_brushesMade = false;
    QBrush m_background, m_track, m_fill, m_overFill, m_peak, m_overPeak;
};
