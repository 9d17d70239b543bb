#pragma once

// The small window that shows the download of an update: the application icon, a one-line
// message, a thin progress bar and one button. It decides nothing: the button reports `clicked`
// (the window stays open) and closing the window reports `closed`.

#include "dialogs/QFocusDialog.h"

#include <QString>

#include <memory>

namespace Ui {
class QWaitingDialog;
}

class QWaitingDialog : public QFocusDialog
{
    Q_OBJECT

public:
    QWaitingDialog(const QString& title, QWidget* parent, bool showButton);
    ~QWaitingDialog() override;

    void setMessage(const QString& text);
    void setButtonText(const QString& text);

    // Not used by the update check.
    void SetProgressTextVisible(bool visible);
    void SetMessageVisible(bool visible);
    void SetMessageText(const QString& text);

signals:
    void clicked();
    void closed();

public slots:
    void setProgress(qint64 current, qint64 total);
    void setRange(int minimum, int maximum);
    void setValue(int value);
    void on_btn_close_clicked();

protected:
    void closeEvent(QCloseEvent* e) override;
    // Escape closes the window like its close box, so that listeners hear of it.
    void keyPressEvent(QKeyEvent* e) override;

private:
    std::unique_ptr<Ui::QWaitingDialog> m_ui;
};
