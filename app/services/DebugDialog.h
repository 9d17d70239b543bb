#pragma once

// The window for testers and support: the latest clock-sync, audio and video statistics of the
// streaming cameras (at most one text per kind and second unless told otherwise), the last 20
// debug log lines, a few run-time parameters, and buttons to reset the statistics, erase the
// settings and end the application abnormally. It stores nothing itself except through Erase:
// its signals reach the application controller, which applies and stores the values.

#include "dialogs/QFocusDialog.h"

#include <QString>

#include <cstdint>
#include <memory>

class QLabel;

namespace Ui {
class DebugDialog;
}

class DebugDialog : public QFocusDialog
{
    Q_OBJECT

public:
    DebugDialog(bool forced1080, bool ostrekSupport, int latency, QWidget* parent = nullptr);
    ~DebugDialog() override;

    void SetSyncInfo(const QString& text);
    void SetAudioInfo(const QString& text);
    void SetVideoInfo(const QString& text);
    // Shows the update-check period, given in milliseconds, in whole minutes.
    void SetUpdateInterval(int milliseconds);
    // Keeps the newest 20 lines, oldest at the top. Invokable: the log sink calls it by name,
    // queued from other threads.
    Q_INVOKABLE void AddLogMessage(const QString& line);

signals:
    void resetStatistics();
    void setUpdateInterval(int interval);
    void setStreamStopDelay(int delay);
    void setForce1080(bool forced);
    void enableOstrekSupport(bool enable);
    void latencyChanged(int latency);

private slots:
    void eraseSettings();
    void on_crashMeButton_released();
    void on_periodicalUpdateEdit_returnPressed();
    void on_streamStopDelayValue_returnPressed();
    void on_force1080_stateChanged(int state);
    void on_ostrek_enable_stateChanged(int state);
    void on_latency_valueChanged(int value);
    void on_secret_toggled(bool checked);
    void onStatisticsFrequencyToggled(bool checked);
    void onResetClicked();

private:
    // Shows `text` in `label` when its page is visible, nothing is paused and its time has come.
    void ShowStatistics(QLabel* label, QWidget* page, int64_t& nextShow, const QString& text);

    std::unique_ptr<Ui::DebugDialog> m_ui;
    int32_t m_statisticsPeriodNs = 1000000000;
    // On the uptime clock, in nanoseconds.
    int64_t m_nextSyncShow = 0;
    int64_t m_nextAudioShow = 0;
    int64_t m_nextVideoShow = 0;
};
