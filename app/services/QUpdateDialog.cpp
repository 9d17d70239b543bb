/*
 * Adds to the shared prompt design a heading and the three-button update set, and hides the check
 * box. The constructor builds the form before passing its parts to SetUp; a later answer comes
 * back through EmitUserAction, which casts it to QUpdateDialogState and emits it.
 */
#include "services/QUpdateDialog.h"

#include "services/ui_QUpdateDialog.h"

QUpdateDialog::QUpdateDialog(QWidget* parent, const QString& title, const QString& text, int buttons,
                             Qt::TextFormat format, Qt::WindowFlags, QSize size)
    : QPromptWindow(parent), m_ui(std::make_unique<Ui::QUpdateDialog>())
{
    m_ui->setupUi(this);
    setWindowModality(Qt::WindowModal);
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    m_ui->checkBox->hide();
    m_ui->lbl_message_2->setText(title);
    SetUp({m_ui->label_message, m_ui->checkBox, m_ui->layout_btn, m_ui->layout_btn_right}, text, buttons,
          format, size);
}

// Defined here, where the Ui class is complete: unique_ptr cannot delete a type that is only
// forward-declared.
QUpdateDialog::~QUpdateDialog() = default;

void QUpdateDialog::SetMessage(const QString& text, int buttons, Qt::TextFormat format, QSize size)
{
    Replace(text, buttons, format, size);
}

std::vector<QPromptWindow::SStandardButton> QUpdateDialog::ButtonSet(int buttons) const
{
    if (buttons == QUpdateDialogButtons::UPDATE_PROPOSITION)
        return {{"Install Update", true, true, true},
                {"Remind Me Later", true, false, false},
                {"Skip This Version", false, false, false}};
    return QPromptWindow::ButtonSet(buttons);
}

QPromptWindow::Slot QUpdateDialog::SlotFor(const QString& text) const
{
    if (text == QLatin1String("Install Update"))
        return &QPromptWindow::OnBtnOkClicked;
    // Skipping answers CANCEL, so Escape and the close box count as skipping too, while Remind Me
    // Later answers NO.
    if (text == QLatin1String("Skip This Version"))
        return &QPromptWindow::OnBtnCancelClicked;
    if (text == QLatin1String("Remind Me Later"))
        return &QPromptWindow::OnBtnNoClicked;
    return QPromptWindow::SlotFor(text);
}

void QUpdateDialog::EmitUserAction(int answer)
{
    emit onUserAction(static_cast<QUpdateDialogState>(answer));
}
