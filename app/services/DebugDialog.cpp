/*
 * Binds the debug window's widgets to signals and throttles what it displays. The three Set...Info
 * methods feed ShowStatistics, each with its own label, page and next-show time, while the user's
 * edits leave as signals. The on_ slots have no connect call here: setupUi binds them by name, so
 * renaming a widget or slot breaks the link without a compile error.
 */
#include "services/DebugDialog.h"

#include "services/ui_DebugDialog.h"

#include "shell/PWASettings.h"

#include <mach/mach_time.h>

#include <QIntValidator>

#include <cstdlib>

namespace {

constexpr int32_t c_second_ns = 1000000000;
constexpr int c_max_log_rows = 20;
constexpr int c_ms_per_minute = 60000;

// The host's uptime clock in nanoseconds.
int64_t UptimeNs()
{
    // Starts at 1/1, so ticks would count as nanoseconds if the call below failed. The 128-bit
    // product keeps ticks times numer from overflowing: with a 125/3 timebase, 24 ticks give 3000
    // / 3 = 1000 ns.
    mach_timebase_info_data_t timebase{1, 1};
    mach_timebase_info(&timebase);
    const unsigned __int128 ticks = mach_absolute_time();
    return static_cast<int64_t>(ticks * timebase.numer / timebase.denom);
}

} // namespace

DebugDialog::DebugDialog(bool forced1080, bool ostrekSupport, int latency, QWidget* parent)
    : QFocusDialog(parent), m_ui(std::make_unique<Ui::DebugDialog>())
{
    m_ui->setupUi(this);
    setWindowTitle(QStringLiteral("Debug"));
    setWindowFlags(Qt::WindowStaysOnTopHint);

    // reset_btn has two connections, which run in the order made: resetStatistics goes out first,
    // then onResetClicked clears the waiting times.
    connect(m_ui->reset_btn, &QPushButton::clicked, this, &DebugDialog::resetStatistics);
    connect(m_ui->eraseSettings, &QPushButton::clicked, this, &DebugDialog::eraseSettings);
    connect(m_ui->reset_btn, &QPushButton::clicked, this, &DebugDialog::onResetClicked);
    connect(m_ui->statistics_frequency, &QCheckBox::clicked, this,
            &DebugDialog::onStatisticsFrequencyToggled);

    // The upper bound of 1440 minutes becomes 86,400,000 ms, which still fits the int of
    // setUpdateInterval.
    m_ui->periodicalUpdateEdit->setValidator(new QIntValidator(1, 1440, this));
    m_ui->streamStopDelayValue->setValidator(new QIntValidator(1, 10000, this));

    // Their signals reach nobody yet: the controller connects after construction.
    m_ui->force1080->setChecked(forced1080);
    m_ui->ostrek_enable->hide();
    m_ui->ostrek_enable->setChecked(ostrekSupport);
    m_ui->latency->setValue(latency);
}

DebugDialog::~DebugDialog() = default;

void DebugDialog::ShowStatistics(QLabel* label, QWidget* page, int64_t& nextShow, const QString& text)
{
    const int64_t now = UptimeNs();
    // A text that comes too early, while paused or for a hidden page is dropped, not queued;
    // nextShow moves only when a text is shown.
    if (m_ui->paused->isChecked() || nextShow > now || !page->isVisible())
        return;
    label->setText(text);
    nextShow = now + m_statisticsPeriodNs;
}

void DebugDialog::SetSyncInfo(const QString& text)
{
    ShowStatistics(m_ui->sync_label, m_ui->sync, m_nextSyncShow, text);
}

void DebugDialog::SetAudioInfo(const QString& text)
{
    ShowStatistics(m_ui->audio_label, m_ui->audio, m_nextAudioShow, text);
}

void DebugDialog::SetVideoInfo(const QString& text)
{
    ShowStatistics(m_ui->video_label, m_ui->video, m_nextVideoShow, text);
}

void DebugDialog::SetUpdateInterval(int milliseconds)
{
    // Integer division drops the remainder: 90000 ms shows 1, and less than a minute shows 0.
    m_ui->periodicalUpdateEdit->setText(QString::number(milliseconds / c_ms_per_minute));
}

void DebugDialog::AddLogMessage(const QString& line)
{
    m_ui->msg_list->addItem(line);
    // takeItem ends the list's ownership of the row, so it has to be deleted here.
    while (m_ui->msg_list->count() > c_max_log_rows)
        delete m_ui->msg_list->takeItem(0);
}

void DebugDialog::eraseSettings()
{
    PWASettings().Erase();
}

void DebugDialog::on_crashMeButton_released()
{
    std::abort();
}

void DebugDialog::on_periodicalUpdateEdit_returnPressed()
{
    const int minutes = m_ui->periodicalUpdateEdit->text().toInt();
    if (minutes > 0)
        emit setUpdateInterval(minutes * c_ms_per_minute);
}

void DebugDialog::on_streamStopDelayValue_returnPressed()
{
    const int delay = m_ui->streamStopDelayValue->text().toInt();
    if (delay > 0)
        emit setStreamStopDelay(delay);
}

void DebugDialog::on_force1080_stateChanged(int state)
{
    emit setForce1080(state != Qt::Unchecked);
}

void DebugDialog::on_ostrek_enable_stateChanged(int state)
{
    emit enableOstrekSupport(state != Qt::Unchecked);
}

void DebugDialog::on_latency_valueChanged(int value)
{
    emit latencyChanged(value);
}

void DebugDialog::on_secret_toggled(bool checked)
{
    m_ui->ostrek_enable->setVisible(checked);
}

void DebugDialog::onStatisticsFrequencyToggled(bool checked)
{
    // Period 0 ends the throttling, but a next-show time already set still holds, so the change
    // can take up to a second to show.
    m_statisticsPeriodNs = checked ? 0 : c_second_ns;
}

void DebugDialog::onResetClicked()
{
    // Zero lies before any uptime, so the period no longer holds back the next text of each kind.
    m_nextSyncShow = 0;
    m_nextAudioShow = 0;
    m_nextVideoShow = 0;
}
