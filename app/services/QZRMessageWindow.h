#pragma once

// The message window: a scrolling message, an optional check box, an optional pair of radio
// buttons and a row of buttons chosen by a button-set number, in a window that fits its message.
// The application shows it when starting fails.

#include "services/QPromptWindow.h"

#include <QMetaType>
#include <QPixmap>

#include <memory>

namespace Ui {
class QZRMessageWindow;
}

// The answer. A custom button answers the state it carries, whatever its value.
enum class QZRMessageWindowState : int
{
    OK = 1,
    CANCEL = 2, // also Escape and the close box
    YES = 3,
    NO = 4,
    ABORT = 5,
    RETRY = 6, // also the recover button
    IGNORE = 7,
    ALWAYSNEWER = 8,
    LINK = 9,
};
Q_DECLARE_METATYPE(QZRMessageWindowState)

namespace QZRMessageWindowButtons {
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
};
} // namespace QZRMessageWindowButtons

class QZRMessageWindow : public QPromptWindow
{
    Q_OBJECT

public:
    // `title` is not used; `flags` become the window's flags, with stays-on-top added when there
    // is no parent. A negative dimension of `size` leaves the window's size free.
    QZRMessageWindow(QWidget* parent, const QString& title, const QString& text, int buttons,
                     Qt::TextFormat format, Qt::WindowFlags flags, QSize size);
    ~QZRMessageWindow() override;

    QSize sizeHint() const override;

    void SetMessage(const QString& text, int buttons, Qt::TextFormat format, QSize size);
    // Shows the check box's panel with the box.
    void SetCheckBox(const QString& text, bool state);
    // true: the radio buttons in place of the message and the check box.
    void ShowRadioButtons(bool show);
    void SetRadioButtonTexts(const QString& first, const QString& second);
    // 1 when the first radio button is selected, else 2.
    int SelectedRadioButton() const;
    // Renders the border image to the window's size (nine slices); nothing paints it.
    void UpdateBackground();
    const QPixmap& Background() const { return m_background; }

signals:
    void onUserAction(QZRMessageWindowState state);

protected:
    const char* RecoverText() const override { return "RECOVER FIRMWARE"; }
    const char* UserStateProperty() const override { return "QZRMessageWindow_UserState"; }
    void EmitUserAction(int answer) override;

private:
    std::unique_ptr<Ui::QZRMessageWindow> m_ui;
    bool m_checkBox = false; // the check box's panel counts in the size hint
    QPixmap m_background;
};
