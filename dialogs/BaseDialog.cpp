#include "dialogs/BaseDialog.h"

#include "dialogs/Resources.h"
#include "dialogs/ui_BaseDialog.h"

#include <AppKit/NSWindow.h>

#include <QEventLoop>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QWindow>

#include <algorithm>

namespace {

constexpr int kColumnBottomMargin = 24;
constexpr int kButtonGap = 8;
constexpr int kShakeDistance = 10;
constexpr int kShakeMs = 250;
// Beside its title, a window manager's title bar holds an icon and three buttons.
constexpr int kTitleBarRoom = 140;

// Whether the layout shows anything: a widget of it, or of a layout in it, that is not hidden.
// Asked before the dialog is shown too, so "shown" is "not hidden", not "visible on screen".
bool ShowsAnyWidget(const QLayout* layout)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() != nullptr && !item->widget()->isHidden())
            return true;
        if (item->layout() != nullptr && ShowsAnyWidget(item->layout()))
            return true;
    }
    return false;
}

} // namespace

BaseDialog::BaseDialog(QWidget* parent, const QString& windowTitle)
    : QDialog(parent), m_Ui(std::make_unique<Ui_BaseDialog>())
{
    dialogs::InitResources();
    m_Ui->setupUi(this);
    // The desktop names the window after its title: without one it would take the toolkit's
    // application name instead of the program's.
    setWindowTitle(windowTitle.isEmpty() ? dialogs::ProgramDisplayName() : windowTitle);
    if (parent != nullptr && parent->isVisible()) {
        setMaximumSize(parent->size());
        m_Ui->window_title->hide();
        m_Sheet = true;
    } else {
        // A top-level window that stays above the others. Changing the parent resets the
        // window flags, so they are given again with it.
        setParent(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint);
        StyleDialog(NSViewFromWinId(winId()));
        m_Ui->window_title->setText(windowTitle);
        m_Ui->window_title->setHidden(windowTitle.isEmpty());
    }
    resize(0, 0);
    m_Ui->message->setFixedWidth(196);
    connect(m_Ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_Ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    SetButtonsCentered(true);
    m_Ui->horizontalLayout->setAlignment(m_Ui->msg_layout, Qt::AlignTop);
}

BaseDialog::~BaseDialog()
{
    if (m_Loop != nullptr)
        m_Loop->exit(QDialog::Rejected);
}

void BaseDialog::SetIcon(const QIcon& icon, const QSize& size)
{
    if (size.width() >= 0 && size.height() >= 0) {
        m_Ui->icon->setFixedSize(size);
        m_Ui->icon->setIcon(icon, QIcon::Normal);
        m_Ui->icon->setHidden(false);
    } else {
        m_Ui->icon->hide();
    }
    UpdateColumnMargin();
}

void BaseDialog::SetIcon(const QString& resource, const QSize& size)
{
    SetIcon(resource.isEmpty() ? QIcon() : QIcon(resource), size);
}

void BaseDialog::SetTitle(const QString& text, Qt::Alignment alignment)
{
    m_Ui->title->setHidden(text.isEmpty());
    m_Ui->title->setAlignment(alignment);
    m_Ui->title->setText(text);
    UpdateColumnMargin();
}

void BaseDialog::SetMessage(const QString& text, Qt::Alignment alignment)
{
    m_Ui->message->setHidden(text.isEmpty());
    // The label is narrower than its column: place it in the column as its text is placed.
    m_Ui->verticalLayout_2->setAlignment(m_Ui->message, alignment);
    m_Ui->message->setAlignment(alignment);
    m_Ui->message->setText(text);
    // The layout asks a wrapped label's height for its column's width, which can be wider than
    // the label: hold the label to the height its own width needs.
    m_Ui->message->setMinimumHeight(m_Ui->message->heightForWidth(m_Ui->message->maximumWidth()));
    UpdateColumnMargin();
}

void BaseDialog::SetContents(QWidget* widget, Qt::Orientation orientation)
{
    if (orientation == Qt::Vertical) {
        delete m_Ui->right_content_placeholder->takeAt(0);
        m_Ui->right_content_placeholder->setContentsMargins(0, 0, 0, 0);
        m_Ui->content_layout->setContentsMargins(0, 0, 0, 0);
        m_Ui->content_layout->addWidget(widget);
    } else if (orientation == Qt::Horizontal) {
        delete m_Ui->content_layout->takeAt(0);
        m_Ui->content_layout->setContentsMargins(0, 0, 0, 0);
        m_Ui->right_content_placeholder->setContentsMargins(24, 0, 0, 0);
        m_Ui->right_content_placeholder->addWidget(widget);
    }
}

void BaseDialog::SetStandardButtons(QDialogButtonBox::StandardButtons buttons)
{
    m_Ui->buttonBox->setStandardButtons(buttons);
}

void BaseDialog::SetDefaultButton(QDialogButtonBox::StandardButton button)
{
    for (QAbstractButton* b : m_Ui->buttonBox->buttons()) {
        if (auto* push = qobject_cast<QPushButton*>(b)) {
            push->setAutoDefault(false);
            push->setDefault(false);
        }
    }
    if (QPushButton* push = m_Ui->buttonBox->button(button)) {
        push->setAutoDefault(true);
        push->setDefault(true);
    }
}

void BaseDialog::SetButtonsCentered(bool centered)
{
    m_ButtonsCentered = centered;
    m_Ui->buttonBox->setCenterButtons(centered);
}

QPushButton* BaseDialog::AddButton(const QString& text, QDialogButtonBox::ButtonRole role)
{
    return m_Ui->buttonBox->addButton(text, role);
}

void BaseDialog::Shake()
{
    QWindow* window = windowHandle();
    if (window == nullptr)
        return;
    if (m_Shake != nullptr && m_Shake->state() == QAbstractAnimation::Running)
        return;
    if (m_Shake == nullptr)
        m_Shake = new QPropertyAnimation(window, "x", this);
    else if (m_Shake->targetObject() != window)
        m_Shake->setTargetObject(window);
    const int x = window->x();
    m_Shake->setDuration(kShakeMs);
    m_Shake->setKeyValueAt(0.0, x - kShakeDistance);
    m_Shake->setKeyValueAt(0.25, x + kShakeDistance);
    m_Shake->setKeyValueAt(0.5, x - kShakeDistance);
    m_Shake->setKeyValueAt(0.75, x + kShakeDistance);
    m_Shake->setKeyValueAt(1.0, x);
    m_Shake->start();
}

void BaseDialog::StyleDialog(NSView* view)
{
    NSWindow* window = view != nullptr ? view->window() : nullptr;
    if (window == nullptr)
        return;
    window->setCollectionBehavior(NSWindowCollectionBehaviorMoveToActiveSpace);
    window->setStyleMask(NSWindowStyleMaskTitled | NSWindowStyleMaskFullSizeContentView);
    window->setTitle(CFSTR(""));
    window->setTitlebarAppearsTransparent(true);
    window->setMovable(true);
    window->setMovableByWindowBackground(false);
    window->setTitleVisibility(NSWindowTitleHidden);
    NSRef<NSToolbar> toolbar = NSToolbar::toolbarWithIdentifier(CFSTR("main"));
    toolbar->setShowsBaselineSeparator(false);
    window->setToolbar(toolbar.get());
    window->setContentView(view);
    // An empty accessory view as tall as the title strip makes the title bar that tall.
    NSRef<NSView> strip = NSView::viewWithFrame(NSMakeRect(0, 0, 0, 37));
    strip->setWantsLayer(true);
    NSRef<NSTitlebarAccessoryViewController> accessory = NSTitlebarAccessoryViewController::controller();
    accessory->setView(strip.get());
    accessory->setLayoutAttribute(NSLayoutAttributeRight);
    window->addTitlebarAccessoryViewController(accessory.get());
}

void BaseDialog::CheckOffset()
{
    UpdateColumnMargin();
}

void BaseDialog::UpdateColumnMargin()
{
    m_Ui->verticalLayout_2->setContentsMargins(
        0, 0, 0, ShowsAnyWidget(m_Ui->verticalLayout_2) ? kColumnBottomMargin : 0);
}

void BaseDialog::open()
{
    if (parentWidget() == nullptr)
        show();
    else
        QDialog::open();
}

int BaseDialog::exec()
{
    if (parentWidget() != nullptr)
        return QDialog::exec();
    QEventLoop loop;
    QPointer<BaseDialog> self(this);
    m_Loop = &loop;
    connect(this, &QDialog::finished, &loop, &QEventLoop::exit);
    show();
    const int result = loop.exec();
    if (self.isNull())
        return QDialog::Rejected;
    m_Loop = nullptr;
    return result;
}

void BaseDialog::setVisible(bool visible)
{
    QDialog::setVisible(visible);
    // Hidden without finishing (hide, close): the loop must not wait for a window no one sees.
    if (!visible && m_Loop != nullptr)
        m_Loop->exit(result());
}

void BaseDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    if (!m_ButtonsCentered)
        return;
    const QList<QAbstractButton*> buttons = m_Ui->buttonBox->buttons();
    const int count = buttons.size();
    if (count < 2)
        return;
    const int width = (m_Ui->buttonBox->width() - kButtonGap * count) / count;
    for (QAbstractButton* button : buttons)
        button->setFixedWidth(width);
}

void BaseDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A sheet has the window manager's title bar: wide enough that its title shows whole.
    if (m_Sheet) {
        const int titled =
            std::min(fontMetrics().horizontalAdvance(windowTitle()) + kTitleBarRoom, maximumWidth());
        if (width() < titled)
            resize(titled, height());
    }
    setFixedSize(size());
    // Buttons are not where the typing starts: unless a field has the focus, the default
    // button takes it, so that a button focused first does not become the default instead.
    QWidget* focus = focusWidget();
    if (focus == nullptr || focus->parentWidget() == m_Ui->buttonBox) {
        for (QAbstractButton* button : m_Ui->buttonBox->buttons()) {
            auto* push = qobject_cast<QPushButton*>(button);
            if (push != nullptr && push->isDefault()) {
                push->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
}
