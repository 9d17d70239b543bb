#pragma once

// What the update window and the message window share: a message (rich text whose links open in
// the system's browser) above two groups of push buttons made from a button-set number. A click
// ends the window with an answer, which each window reports with its own onUserAction signal
// just before it closes and which Exec returns.

#include "dialogs/QFocusDialog.h"

#include <QString>

#include <vector>

class QBoxLayout;
class QCheckBox;
class QLabel;
class QPushButton;

class QPromptWindow : public QFocusDialog
{
    Q_OBJECT

public:
    // The answers, shared by both windows' state enumerations. A custom button answers its own.
    enum EAnswer : int
    {
        OK = 1,
        CANCEL = 2,
        YES = 3,
        NO = 4,
        ABORT = 5,
        RETRY = 6,
        IGNORE = 7,
        ALWAYSNEWER = 8,
        LINK = 9,
    };

    struct SButton
    {
        QPushButton* button;
        bool right;     // in the right-hand group, else the left-hand one
        bool isDefault; // Return presses it
        bool blue;      // highlighted through the property "btn_style"
    };

    ~QPromptWindow() override;

    // Fits the window to its contents, then opens it window-modally and returns at once.
    void open() override;
    // Fits the window to its contents, runs it modally and returns the answer.
    int Exec();

    void SetText(const QString& text, Qt::TextFormat format);
    // false: a click on a link answers LINK instead of opening it.
    void SetOpenExternalLinks(bool open);
    // The link of the last LINK answer.
    QString Link() const { return m_link; }
    // A button that answers `state`.
    void AddButton(const QString& text, int state, bool right, bool isDefault, bool blue,
                   const QString& styleSheet);
    void ClearButtons();
    void SetCheckBox(const QString& text, bool state);
    bool IsChecked() const;
    // The window at its size hint, centred in `rect`.
    void CenterIn(const QRect& rect);

public slots:
    void OnBtnOkClicked();
    void OnBtnCancelClicked();
    void OnBtnYesClicked();
    void OnBtnNoClicked();
    void OnBtnAbortClicked();
    void OnBtnRetryClicked();
    void OnBtnIgnoreClicked();
    void OnBtnAlwaysClicked();
    void OnBtnUserClicked();
    void OnLinkActivated(const QString& link);
    // Escape and the close box: answers CANCEL.
    void reject() override;

protected:
    // The parts of the form that the shared design works on.
    struct SForm
    {
        QLabel* message;
        QCheckBox* checkBox;
        QBoxLayout* left;  // layout_btn
        QBoxLayout* right; // layout_btn_right
    };
    using Slot = void (QPromptWindow::*)();
    struct SStandardButton
    {
        const char* text;
        bool right;
        bool isDefault;
        bool blue;
    };

    explicit QPromptWindow(QWidget* parent);

    // Constructor steps 3 to 6, once the form is built: the size, the message and the buttons.
    void SetUp(const SForm& form, const QString& text, int buttons, Qt::TextFormat format, QSize size);
    // The message, its format, the size and the buttons of another set.
    void Replace(const QString& text, int buttons, Qt::TextFormat format, QSize size);

    // The buttons of a set, in creation order; none for an unknown set.
    virtual std::vector<SStandardButton> ButtonSet(int buttons) const;
    // The slot a button's text names; null for a text that names none.
    virtual Slot SlotFor(const QString& text) const;
    // The text of the recover button of set 8.
    virtual const char* RecoverText() const = 0;
    // The property that carries a custom button's state.
    virtual const char* UserStateProperty() const = 0;
    virtual Qt::Alignment LeftAlignment() const { return Qt::Alignment(); }
    virtual void EmitUserAction(int answer) = 0;

private:
    void CreateButtons(int buttons);
    void SetUpButtons();
    void Answer(int answer);

    SForm m_form{};
    std::vector<SButton> m_buttons;
    int m_answer = 0;
    QString m_link;
};
