#pragma once

// The update window: the application's logo, a heading and a message above a row of buttons
// chosen by a button-set number. The update check shows its notices and its proposition in it.

#include "services/QPromptWindow.h"

#include <QMetaType>

#include <memory>

namespace Ui {
class QUpdateDialog;
}

// The answer. A custom button answers the state it carries, whatever its value.
enum class QUpdateDialogState : int
{
    OK = 1,          // "OK", "Install Update"
    CANCEL = 2,      // "CANCEL", "Skip This Version", Escape, the close box
    YES = 3,         // "YES"
    NO = 4,          // "NO", "Remind Me Later"
    ABORT = 5,       // (no set has it)
    RETRY = 6,       // "RETRY", the recover button
    IGNORE = 7,      // (no set has it)
    ALWAYSNEWER = 8, // "ALWAYSNEWER"
    LINK = 9,        // a link clicked while links do not open externally
};
Q_DECLARE_METATYPE(QUpdateDialogState)

namespace QUpdateDialogButtons {
enum : int
{
    OK_CANCEL = 1,
    RETRY_CANCEL = 2,
    YES_NO = 3,
    YES_NO_CANCEL = 4,
    YES_NO_ALWAYSNEWER = 5,
    OK_ONLY = 6,
    CANCEL_ONLY = 7,
    RECOVER_CANCEL = 8,
    UPDATE_PROPOSITION = 9, // "Install Update", "Remind Me Later", "Skip This Version"
};
} // namespace QUpdateDialogButtons

class QUpdateDialog : public QPromptWindow
{
    Q_OBJECT

public:
    // `title` is the heading; `flags` is not used: the window stays on top. A negative dimension
    // of `size` leaves the window's size free, else it is fixed at `size`.
    QUpdateDialog(QWidget* parent, const QString& title, const QString& text, int buttons,
                  Qt::TextFormat format, Qt::WindowFlags flags, QSize size);
    ~QUpdateDialog() override;

    void SetMessage(const QString& text, int buttons, Qt::TextFormat format, QSize size);

signals:
    void onUserAction(QUpdateDialogState state);

protected:
    std::vector<SStandardButton> ButtonSet(int buttons) const override;
    Slot SlotFor(const QString& text) const override;
    const char* RecoverText() const override { return "RECOVER FIRUDARE"; }
    const char* UserStateProperty() const override { return "QUpdateDialog_UserState"; }
    Qt::Alignment LeftAlignment() const override { return Qt::AlignLeft; }
    void EmitUserAction(int answer) override;

private:
    std::unique_ptr<Ui::QUpdateDialog> m_ui;
};
