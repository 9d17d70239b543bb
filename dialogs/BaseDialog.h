#pragma once

// The frame of the styled dialogs: a dark dialog with an optional icon, a title, a message, an
// optional content widget and a row of buttons. Given a parent that is visible on screen it
// opens as a sheet of that window (window-modal); otherwise it is a standalone window that
// stays on top and draws its own title strip.

#include <QDialog>
#include <QDialogButtonBox>
#include <QIcon>

#include <memory>

class Ui_BaseDialog;
class QEventLoop;
class QPropertyAnimation;
class QPushButton;
class NSView;

class BaseDialog : public QDialog
{
    Q_OBJECT
public:
    BaseDialog(QWidget* parent, const QString& windowTitle);
    ~BaseDialog() override;

    // A size of at least 0 x 0 shows `icon` at that size; any other hides the icon.
    void SetIcon(const QIcon& icon, const QSize& size);
    void SetIcon(const QString& resource, const QSize& size);
    // An empty text hides the title or message.
    void SetTitle(const QString& text, Qt::Alignment alignment);
    void SetMessage(const QString& text, Qt::Alignment alignment);
    // Qt::Vertical puts `widget` under the message, Qt::Horizontal to the right of the icon,
    // title and message column.
    void SetContents(QWidget* widget, Qt::Orientation orientation);
    void SetStandardButtons(QDialogButtonBox::StandardButtons buttons);
    // Makes the box's button of that kind the only default one.
    void SetDefaultButton(QDialogButtonBox::StandardButton button);
    // While centered, two or more buttons share the box's width equally.
    void SetButtonsCentered(bool centered);
    QPushButton* AddButton(const QString& text, QDialogButtonBox::ButtonRole role);
    // Shakes the window sideways, as a refusal; a call during a shake does nothing.
    void Shake();
    // Styles the native window of a standalone dialog: its content covers the title bar, which
    // is the dialog's own strip and moves the window.
    void StyleDialog(NSView* view);
    // Recomputes the space under the icon, title and message column.
    void CheckOffset();

public slots:
    // A sheet opens window-modal; a standalone dialog opens as a window of its own.
    void open() override;
    // A sheet runs QDialog's modal loop; a standalone dialog runs a loop of its own while it
    // is shown, leaving other windows usable. Returns the result code.
    int exec() override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void setVisible(bool visible) override;

private:
    void UpdateColumnMargin();

    std::unique_ptr<Ui_BaseDialog> m_Ui;
    QPropertyAnimation* m_Shake = nullptr;
    bool m_ButtonsCentered = true;
    bool m_Sheet = false;         // opened on a visible parent: the window manager gives it a title bar
    QEventLoop* m_Loop = nullptr; // the standalone exec's loop while it runs
};
