/*
 * Passes each call on to a widget of the generated form and turns the button and the closing of
 * the window into signals.
 */
#include "services/QWaitingDialog.h"

#include "services/ServicesResources.h"
#include "services/ui_QWaitingDialog.h"

#include <QCloseEvent>
#include <QKeyEvent>

QWaitingDialog::QWaitingDialog(const QString& title, QWidget* parent, bool showButton)
    : QFocusDialog(parent), m_ui(std::make_unique<Ui::QWaitingDialog>())
{
    InitServicesResources();
    m_ui->setupUi(this);
    setWindowTitle(title);
    if (!showButton)
        m_ui->btn_close->hide();
    // Replaces whatever window flags were set before, and is done before the window is first
    // shown, because changing the flags hides a visible window.
    setWindowFlags(Qt::Dialog);
}

QWaitingDialog::~QWaitingDialog() = default;

void QWaitingDialog::setMessage(const QString& text)
{
    m_ui->lbl_message->setText(text);
}

void QWaitingDialog::setButtonText(const QString& text)
{
    m_ui->btn_close->setText(text);
}

void QWaitingDialog::SetProgressTextVisible(bool visible)
{
    m_ui->progressBar->setTextVisible(visible);
}

void QWaitingDialog::SetMessageVisible(bool visible)
{
    // The label is squeezed to zero width rather than hidden, so it stays a visible widget in its
    // layout.
    m_ui->lbl_message->setMaximumWidth(visible ? 16000 : 0);
}

void QWaitingDialog::SetMessageText(const QString& text)
{
    m_ui->lbl_message->setText(text);
}

void QWaitingDialog::setProgress(qint64 current, qint64 total)
{
    // The maximum goes first because the bar ignores a value outside its range.
    if (m_ui->progressBar->maximum() != total)
        m_ui->progressBar->setMaximum(static_cast<int>(total));
    m_ui->progressBar->setValue(static_cast<int>(current));
}

void QWaitingDialog::setRange(int minimum, int maximum)
{
    m_ui->progressBar->setRange(minimum, maximum);
}

void QWaitingDialog::setValue(int value)
{
    m_ui->progressBar->setValue(value);
}

// setupUi connects this slot by its name, so renaming it or the button would cut the connection.
void QWaitingDialog::on_btn_close_clicked()
{
    emit clicked();
}

void QWaitingDialog::closeEvent(QCloseEvent* e)
{
    // Emitted before the base class handles the event, so directly connected listeners run while
    // the window is still open.
    emit closed();
    QFocusDialog::closeEvent(e);
}

void QWaitingDialog::keyPressEvent(QKeyEvent* e)
{
    if (e->matches(QKeySequence::Cancel)) {
        close();
        return;
    }
    QFocusDialog::keyPressEvent(e);
}
