/*
 * Measures captured audio and paints the result as two level bars. The input writes samples into
 * the nested device, which accumulates power per channel and reports at each window boundary;
 * OnLevels copies that report into m_levels under m_lock, and a repaint timer on the main thread
 * draws the latest copy. Turning the meter on without an input starts a lookup on another thread,
 * whose answer creates the input and starts it if the meter is still on. The input must be stopped
 * before the device it writes into is destroyed.
 */
#include "settings/QAudioMeter.h"

#include "settings/DeviceLookup.h"

#include <QDebug>
#include <QPainter>
#include <QTimerEvent>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

// Stands for silence, where the logarithm of zero would give minus infinity. PaintBar clamps it to
// the floor, so it draws as an empty bar.
constexpr float c_Lowest = std::numeric_limits<float>::lowest();

// One sample of full scale 1.
template <class Sample> double Read(const char* p);
template <> double Read<float>(const char* p)
{
    float x;
    // Copied bytewise because a sample inside a raw byte buffer need not be aligned for its type.
    std::memcpy(&x, p, sizeof(x));
    return x;
}
template <> double Read<std::int32_t>(const char* p)
{
    std::int32_t x;
    std::memcpy(&x, p, sizeof(x));
    return x * (1.0 / 2147483648.0);
}
template <> double Read<std::int16_t>(const char* p)
{
    std::int16_t x;
    std::memcpy(&x, p, sizeof(x));
    // Divides by 2^15, so 16384 becomes 0.5 and -32768 becomes -1.
    return x * (1.0 / 32768.0);
}

} // namespace

QAudioMeter::QAudioIODevice::QAudioIODevice(LevelCallback callback, void* owner)
    : m_callback(callback), m_owner(owner)
{
}

qint64 QAudioMeter::QAudioIODevice::readData(char*, qint64)
{
    return 0;
}

// Reports the full length as consumed even when the format can't be analysed, and still advances
// m_position by the whole frames, so that window boundaries keep counting all audio received.
qint64 QAudioMeter::QAudioIODevice::writeData(const char* data, qint64 length)
{
    const QAudioFormat& format = m_format;
    const qint32 frames = format.framesForBytes(length);
    const bool isFloat = format.sampleType() == QAudioFormat::Float;
    // Unsigned samples, and samples in another byte order than this machine's, are not read.
    if (frames > 0 && (isFloat || format.sampleType() == QAudioFormat::SignedInt) &&
        format.byteOrder() == QAudioFormat::Endian(QSysInfo::ByteOrder))
        Analyse(data, std::uint64_t(frames), m_position, isFloat, format.sampleSize(), format.channelCount());
    m_position += std::uint64_t(std::max<qint32>(frames, 0));
    return length;
}

void QAudioMeter::QAudioIODevice::Analyse(const char* data, std::uint64_t frames, std::uint64_t start,
                                          bool isFloat, int bits, int channels)
{
    if (channels < 1)
        return;
    // Any other combination, such as 24-bit integers, matches no branch and leaves the channel
    // states untouched.
    if (isFloat && bits == 32)
        Run<float>(data, frames, start, channels);
    else if (!isFloat && bits == 32)
        Run<std::int32_t>(data, frames, start, channels);
    else if (!isFloat && bits == 16)
        Run<std::int16_t>(data, frames, start, channels);
}

template <class Sample>
void QAudioMeter::QAudioIODevice::Run(const char* data, std::uint64_t frames, std::uint64_t start,
                                      int channels)
{
    m_oneChannel = channels == 1;
    if (m_lastPosition == 0)
        m_lastPosition = start;
    const int analysed = channels < 2 ? channels : 2;
    // The stride covers all channels although at most two are read: with four 16-bit channels a
    // frame is 8 bytes, of which the first 4 are used.
    const std::size_t frameBytes = std::size_t(channels) * sizeof(Sample);
    for (std::uint64_t f = 0; f < frames; ++f) {
        const char* frame = data + f * frameBytes;
        for (int c = 0; c < analysed; ++c) {
            ChannelState& s = m_channels[c];
            const double x = Read<Sample>(frame + c * sizeof(Sample));
            // Power rather than amplitude, which is why Report uses a factor of 10, not 20, for
            // decibels, and why the over threshold of 0.25 means a magnitude of 0.5.
            const double p = x * x;
            s.sumOfSquares += p;
            // A sample that is not a number raises neither peak nor hold.
            s.peak = p > s.peak ? p : s.peak;
            // The hold shrinks a little on every frame, also on the one that raised it, so its
            // fall depends on frames received and not on how they are split into writes.
            s.hold = (p > s.hold ? p : s.hold) * c_DecayPerFrame;
            if (p > c_OverThreshold)
                ++s.overCount;
        }
        // Boundaries follow the absolute frame position, so a window can span writes. After two
        // writes of 1000 frames from position 0, the report comes in the second one at f = 599,
        // where end is 1600, and the remaining 400 frames count towards the next window.
        const std::uint64_t end = start + f + 1;
        if (end % c_Window == 0)
            Report(end);
    }
    m_lastPosition = start + frames;
}

void QAudioMeter::QAudioIODevice::Report(std::uint64_t windowEnd)
{
    ChannelLevel levels[2];
    for (int c = 0; c < 2; ++c) {
        // The mean is taken in logarithms: ln(sum) minus ln(1600), times 10 / ln(10). A full
        // window of samples at 0.5 sums to 400, a mean of 0.25, or about -6.02 dB. A sum that is
        // not a number fails the comparison and reads as silence for this window.
        const ChannelState& s = m_channels[c];
        // Always over a whole window, also for a first window that started late.
        levels[c].rmsDb =
            s.sumOfSquares > 0 ? float((std::log(s.sumOfSquares) - c_LogWindow) * 10.0 / M_LN10) : c_Lowest;
        levels[c].peakDb = s.peak > 0 ? float(10.0 * std::log10(s.peak)) : c_Lowest;
        levels[c].overCount = s.overCount;
    }
    for (ChannelState& s : m_channels) {
        // The next window's peak starts from the decayed hold instead of zero, so a short loud
        // sound sinks gradually, by about 0.2 dB per window, rather than vanishing at the next
        // report.
        s.peak = s.hold;
        s.sumOfSquares = 0;
        s.overCount = 0;
    }
    m_lastPosition = windowEnd;
    m_callback(m_owner, windowEnd, levels, m_oneChannel);
}

QAudioMeter::QAudioMeter(QWidget* parent, std::shared_ptr<CAudioInputCatalogue> catalogue)
    : QWidget(parent), m_catalogue(std::move(catalogue)), m_device(&QAudioMeter::OnLevels, this)
{
    setMinimumSize(77, 10);
    setMaximumSize(77, 10);
    // Stays open for the meter's whole life; starting and stopping concern only the input that
    // writes into it.
    m_device.open(QIODevice::WriteOnly);
}

// m_input is declared before m_device, so the implicit member destruction would free the device
// first; the explicit reset reverses that order.
QAudioMeter::~QAudioMeter()
{
    // The input stops before the device it writes into goes.
    m_input.reset();
}

QAudioMeter::ChannelLevel QAudioMeter::Level(int channel) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_levels[channel == 0 ? 0 : 1];
}

bool QAudioMeter::OneChannel() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_oneChannel;
}

void QAudioMeter::OnLevels(void* owner, std::uint64_t, const ChannelLevel* levels, bool oneChannel)
{
    auto* meter = static_cast<QAudioMeter*>(owner);
    // SetActive clears the flag before it stops the input, so a report that begins afterwards is
    // dropped instead of refilling the cleared bars.
    if (!meter->m_active)
        return;
    std::lock_guard<std::mutex> lock(meter->m_lock);
    meter->m_levels[0] = levels[0];
    meter->m_levels[1] = levels[1];
    meter->m_oneChannel = oneChannel;
}

namespace {

// The first input of that name and the format to capture it in; asked on the lookup thread.
QAudioMeter::SInputChoice ChooseInput(const CAudioInputCatalogue& catalogue, const QString& wanted)
{
    QAudioMeter::SInputChoice choice;
    const QList<SAudioInputInfo> inputs = catalogue.AvailableInputs();
    if (inputs.isEmpty())
        qDebug() << "[QAudioMeter::GetAudioInput] No mics vailable!";
    for (const SAudioInputInfo& input : inputs) {
        qDebug() << input.name << wanted;
        if (!catalogue.Matches(input, wanted))
            continue;
        QAudioFormat format;
        format.setSampleRate(48000);
        format.setChannelCount(2);
        format.setSampleSize(16);
        format.setCodec("audio/pcm");
        format.setByteOrder(QAudioFormat::LittleEndian);
        format.setSampleType(QAudioFormat::Float);
        qDebug() << " <<<<<<<<<<<<< " << format;
        // The captured format may therefore differ from the requested one; the analysis goes by
        // what the created input reports in OnInputChosen.
        if (!catalogue.IsFormatSupported(input, format))
            format = catalogue.NearestFormat(input, format);
        qDebug() << "Real format: " << format;
        choice.found = true;
        choice.input = input;
        choice.format = format;
        break;
    }
    return choice;
}

} // namespace

void QAudioMeter::GetAudioInput()
{
    // At most one lookup runs at a time, and none once an input exists, so repeated calls from the
    // retry timer or StartInput are harmless.
    if (m_choosing || m_input)
        return;
    m_choosing = true;
    // The lookup works on its own copies of the catalogue pointer and the name, so it doesn't
    // touch the widget's members from the other thread.
    std::shared_ptr<CAudioInputCatalogue> catalogue = m_catalogue;
    const QString wanted = m_deviceName;
    CDeviceLookup::Run<SInputChoice>(
        this, [catalogue, wanted] { return ChooseInput(*catalogue, wanted); },
        [this](SInputChoice choice) { OnInputChosen(choice); });
}

void QAudioMeter::OnInputChosen(const SInputChoice& choice)
{
    m_choosing = false;
    if (m_input)
        return;
    if (choice.found)
        m_input = m_catalogue->Create(choice.input, choice.format);
    if (!m_input) {
        // The microphone may be published a little after the page shows: look for it again.
        if (m_active && m_retryTimer == -1)
            m_retryTimer = startTimer(c_RetryIntervalMs, Qt::CoarseTimer);
        return;
    }
    // Must precede Start, because writeData interprets the bytes by this format.
    m_device.SetFormat(m_input->Format());
    if (m_retryTimer != -1) {
        killTimer(m_retryTimer);
        m_retryTimer = -1;
    }
    // The meter may have been turned off during the lookup; the input is then kept, and the next
    // SetActive(true) starts it directly.
    if (m_active)
        StartInput();
}

void QAudioMeter::SetActive(bool on)
{
    if (on == m_active)
        return;
    // Set before StartInput, since OnLevels discards reports while the flag is off.
    m_active = on;
    if (on)
        StartInput();
    else
        StopInput();
}

void QAudioMeter::StartInput()
{
    // This path comes back here through OnInputChosen once a device has been found.
    if (!m_input) {
        GetAudioInput();
        return;
    }
    m_input->Start(&m_device);
    if (m_repaintTimer == -1)
        m_repaintTimer = startTimer(c_RepaintIntervalMs, Qt::CoarseTimer);
}

void QAudioMeter::StopInput()
{
    // Only the timer can be cancelled. A lookup already under way still finishes, and
    // OnInputChosen then finds the meter inactive and starts nothing.
    if (m_retryTimer != -1) {
        killTimer(m_retryTimer);
        m_retryTimer = -1;
    }
    if (m_input)
        m_input->Stop();
    {
        // Cleared after the input has stopped, so that the floor values are what the final repaint
        // shows.
        std::lock_guard<std::mutex> lock(m_lock);
        m_oneChannel = false;
        m_levels[0] = m_levels[1] = c_Floor;
    }
    if (m_repaintTimer != -1) {
        killTimer(m_repaintTimer);
        m_repaintTimer = -1;
    }
    // One last repaint shows the emptied bars.
    update();
}

void QAudioMeter::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_repaintTimer) {
        update();
    } else if (event->timerId() == m_retryTimer) {
        if (m_active)
            GetAudioInput();
    } else {
        QWidget::timerEvent(event);
    }
}

void QAudioMeter::paintEvent(QPaintEvent*)
{
    if (!m_brushesMade) {
        m_background = QBrush(QColor("#1C1C1C"));
        m_track = QBrush(QColor("#2C2C2C"));
        m_fill = QBrush(QColor("#6EFF05"));
        m_overFill = QBrush(QColor("#9E2A2A"));
        m_peak = QBrush(QColor("#2A9E47"));
        m_overPeak = QBrush(QColor("#FF0505"));
        m_brushesMade = true;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The whole meter, whatever part was exposed: the bars are laid out over all of it.
    const QRect r = rect();
    painter.fillRect(r, m_background);
    const int x1 = r.left(), y1 = r.top(), x2 = r.right(), y2 = r.bottom();
    const int h = y2 - y1 + 1;
    // For the fixed height of 10 this is 4 + 2 = 6: the bars cover rows 0 to 3 and 6 to 9, with a
    // gap of 2 rows.
    const int offset = int(0.4 * h) + int(0.2 * h);
    ChannelLevel first, second;
    {
        // The levels are copied out so that the delivering thread isn't held up while painting. A
        // single channel is shown in both bars.
        std::lock_guard<std::mutex> lock(m_lock);
        first = m_levels[0];
        second = m_oneChannel ? m_levels[0] : m_levels[1];
    }
    PaintBar(painter, x1, y1, x2, y2 - offset, first);
    PaintBar(painter, x1, y1 + offset, x2, y2, second);
}

void QAudioMeter::PaintBar(QPainter& painter, int x1, int y1, int x2, int y2, const ChannelLevel& l)
{
    // Maps -72 dB to 0 and 0 dB to 1, clamping outside: -36 dB gives 0.5.
    const auto unit = [](float db) {
        const float clamped = db < c_FloorDb ? c_FloorDb : db > 0 ? 0.0f : db;
        return (clamped - c_FloorDb) / -c_FloorDb;
    };
    const float level = unit(l.rmsDb), peak = unit(l.peakDb);
    const bool over = l.overCount != 0;
    const int w = x2 - x1 + 1, h = y2 - y1 + 1, radius = h / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_track);
    painter.drawRoundedRect(QRect(x1, y1, w, h), radius, radius);
    painter.setBrush(over ? m_overFill : m_fill);
    // The truncation is applied to the empty part: at level 0.5 and width 77 it is 38, leaving a
    // fill of 39, and at level 0 it is 77, leaving none.
    painter.drawRoundedRect(QRect(x1, y1, w - int((1 - level) * w), h), radius, radius);
    painter.setBrush(over ? m_overPeak : m_peak);
    painter.drawRoundedRect(QRect(int(x1 + w * peak), y1, 1, h), radius, radius);
}
