/*
 * Builds a menu whose entries are widgets wrapped in QWidgetActions, so that an entry can show a
 * check mark, a second line of text and small icons. A mouse release goes from ItemView to
 * NSItem::Released, which closes the menu, then toggles a checkable entry and reports to QPyxaMenu
 * as its observer. The menu turns the report into a signal, directly for a camera and by name for
 * a fixed command. It owns the entries in two maps keyed by id. An entry's constructor must call
 * SetView before any setter that touches the view.
 */
#include "QPyxaMenu.h"

#include "ShellWindowResources.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <QWidgetAction>

namespace {

// The close delay must stay shorter than the toggle delay, so that the menu is told to close
// before the check mark changes and the observer runs.
constexpr int c_CloseDelayMs = 20;
constexpr int c_ToggleDelayMs = 30;
constexpr int c_CheckOffset = 18;

// An entry's view: reports releases to its item and draws the hover highlight, a rounded
// rectangle 5 points in from each side.
class ItemView : public QWidget
{
public:
    explicit ItemView(NSItem* item) : m_Item(item) { setAttribute(Qt::WA_Hover); }

    void SetHighlighted(bool on)
    {
        m_Highlighted = on;
        update();
    }

protected:
    void enterEvent(QEvent*) override { SetHighlighted(isEnabled()); }
    void leaveEvent(QEvent*) override { SetHighlighted(false); }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        event->accept();
        m_Item->Released();
    }
    void paintEvent(QPaintEvent*) override
    {
        if (!m_Highlighted)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(5, 0, width() - 10, height()), 4, 4);
        painter.fillPath(path, palette().highlight());
    }

private:
    NSItem* m_Item;
    bool m_Highlighted = false;
};

QLabel* IconLabel(QWidget* parent, const QString& path, int size)
{
    auto* label = new QLabel(parent);
    label->setFixedSize(size, size);
    label->setScaledContents(true);
    label->setPixmap(QPixmap(path));
    return label;
}

} // namespace

NSItem::NSItem(QMenu* menu, IObserver* observer, const QString& id, const QString& title, int order,
               EKind kind)
    : m_Menu(menu), m_Observer(observer), m_Id(id), m_Title(title), m_Order(order), m_Kind(kind)
{
    InitShellWindowResources();
}

// Deleting the QWidgetAction also deletes its default widget, the view, which cancels timers still
// pending from Released. When the whole menu is destroyed, its maps go before its QMenu base, so
// m_Menu can still be used here.
NSItem::~NSItem()
{
    if (m_MenuItem) {
        m_Menu->removeAction(m_MenuItem);
        delete m_MenuItem;
    }
}

// The new QWidgetAction takes ownership of the view and goes to the end of the menu. The two
// setters at the end need the pointers stored above. `view` must be an ItemView, because
// MouseExited casts it to one.
void NSItem::SetView(QWidget* view, QLabel* title, QLabel* check)
{
    m_View = view;
    m_TitleLabel = title;
    m_CheckLabel = check;
    m_MenuItem = new QWidgetAction(m_Menu);
    m_MenuItem->setDefaultWidget(view);
    m_Menu->addAction(m_MenuItem);
    SetChecked(false);
    SetDisabled(false);
}

void NSItem::SetDisabled(bool disabled)
{
    m_Disabled = disabled;
    m_View->setEnabled(!disabled);
    QPalette palette = m_TitleLabel->palette();
    palette.setColor(QPalette::WindowText,
                     QApplication::palette().color(disabled ? QPalette::Disabled : QPalette::Active,
                                                   QPalette::WindowText));
    m_TitleLabel->setPalette(palette);
}

void NSItem::SetChecked(bool checked)
{
    m_Checked = checked;
    // The flag is stored either way, but the mark shows only on a checkable entry, so call
    // SetCheckable first.
    m_CheckLabel->setVisible(m_Checkable && checked);
}

void NSItem::SetCheckOffset(bool offset)
{
    m_CheckOffset = offset;
    m_View->layout()->setContentsMargins(offset ? c_CheckOffset : 10, 4, 10, 4);
}

void NSItem::SetVisible(bool visible)
{
    m_MenuItem->setVisible(visible);
}

void NSItem::MouseExited()
{
    static_cast<ItemView*>(m_View)->SetHighlighted(false);
}

// Both steps run from the event loop, after the mouse handler has returned. The view is the
// timers' context object: deleting the entry cancels whatever is pending, so the captured `this`
// is not used afterwards. A checkable entry flips before it reports, so an unchecked one reports
// true; another reports its flag unchanged.
void NSItem::Released()
{
    if (m_Disabled)
        return;
    MouseExited();
    QTimer::singleShot(c_CloseDelayMs, m_View, [this] { m_Menu->close(); });
    QTimer::singleShot(c_ToggleDelayMs, m_View, [this] {
        if (m_Checkable)
            SetChecked(!m_Checked);
        m_Observer->ItemActivated(m_Id, m_Checked, m_Kind);
    });
}

NSBaseItem::NSBaseItem(QMenu* menu, IObserver* observer, const QString& id, const QString& title, int order)
    : NSItem(menu, observer, id, title, order, FixedItem)
{
    auto* view = new ItemView(this);
    auto* row = new QHBoxLayout(view);
    row->setSpacing(6);
    QLabel* check = IconLabel(view, QStringLiteral(":/images/checkmark.png"), 12);
    row->addWidget(check);
    auto* label = new QLabel(title, view);
    label->setFont(menu->font());
    row->addWidget(label, 1);
    // SetView comes first because SetCheckOffset works on the layout of the stored view.
    SetView(view, label, check);
    SetCheckOffset(false);
}

NSPyxaItem::NSPyxaItem(QMenu* menu, IObserver* observer, const QString& id, const QString& title,
                       const QString& subtitle, int order)
    : NSItem(menu, observer, id, title, order, CameraItem)
{
    // The asserts reject null strings; an empty but non-null string passes. They do nothing in
    // builds without Qt's assertions.
    Q_ASSERT_X(!title.isNull(), "NSPyxaItemView",
               "Title may not be nil - otherwise, use an ordinary NSMenuItem without .view instead");
    Q_ASSERT_X(!subtitle.isNull(), "NSPyxaItemView",
               "Subtitle may not be nil - otherwise, use an ordinary NSMenuItem without .view instead");
    auto* view = new ItemView(this);
    auto* row = new QHBoxLayout(view);
    row->setSpacing(6);
    QLabel* check = IconLabel(view, QStringLiteral(":/images/checkmark.png"), 12);
    row->addWidget(check);
    auto* column = new QVBoxLayout();
    column->setSpacing(0);
    auto* label = new QLabel(title, view);
    label->setFont(menu->font());
    column->addWidget(label);
    m_Subtitle = new QLabel(subtitle, view);
    column->addWidget(m_Subtitle);
    row->addLayout(column, 1);
    m_BatteryText = new QLabel(view);
    row->addWidget(m_BatteryText);
    m_BatteryIcon = IconLabel(view, BatteryIcon(100), 16);
    row->addWidget(m_BatteryIcon);
    m_Lock = IconLabel(view, QStringLiteral(":/images/lock_icon.png"), 14);
    row->addWidget(m_Lock);
    SetView(view, label, check);
    SetCheckOffset(false);
}

// 44 gives the low icon, 45 and 74 the middle one, 75 the full one. Levels are not clamped, so a
// negative one also counts as low.
QString NSPyxaItem::BatteryIcon(int level)
{
    if (level < 45)
        return QStringLiteral(":/images/statusBatteryLowWhite.png");
    if (level < 75)
        return QStringLiteral(":/images/statusBatteryMidWhite.png");
    return QStringLiteral(":/images/statusBatteryFullWhite.png");
}

void NSPyxaItem::SetSubtitle(const QString& text)
{
    m_Subtitle->setText(text);
}

void NSPyxaItem::SetBattery(int level)
{
    m_BatteryText->setText(QStringLiteral("%1%").arg(level));
    m_BatteryIcon->setPixmap(QPixmap(BatteryIcon(level)));
}

void NSPyxaItem::SetLockShown(bool shown)
{
    m_Lock->setVisible(shown);
}

// Asks for the keys held at this moment, not those of the last input event. Qt reports the Option
// key of macOS as Alt.
bool (*QPyxaMenu::s_OptionHeld)() = [] {
    return QApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
};

QPyxaMenu::QPyxaMenu(QWidget* parent) : QMenu(parent)
{
    // An id is the key in m_Fixed, the argument of the at() lookups, which throw for an unknown
    // key, and the first part of the signal name that ItemActivated builds; change them together.
    // The null id makes a separator and takes no order number, so "report" gets 5 and "debug" 6.
    const struct
    {
        const char* id;
        const char* title;
    } fixed[] = {
        {"autorun", "Launch on startup"},
        {"update", "Check for updates..."},
        {"help", "Help"},
        {"about", "About..."},
        {"license", "Open Source Licenses"},
        {"report", "Report problem"},
        {nullptr, nullptr},
        {"debug", "Debug window"},
        {"settings", "Settings"},
        {"exit", "Exit"},
    };
    int order = 0;
    for (const auto& f : fixed) {
        if (f.id == nullptr) {
            addSeparator();
            continue;
        }
        auto item = std::make_shared<NSBaseItem>(this, this, QString::fromLatin1(f.id),
                                                 QString::fromLatin1(f.title), order++);
        m_Fixed.emplace(item->Id(), item);
    }
    m_Fixed.at(QStringLiteral("autorun"))->SetCheckable(true);
    connect(this, &QMenu::aboutToShow, this, &QPyxaMenu::OnMenuABoutToShow);
}

QPyxaMenu::~QPyxaMenu() = default;

NSItem* QPyxaMenu::Item(const QString& id) const
{
    auto fixed = m_Fixed.find(id);
    if (fixed != m_Fixed.end())
        return fixed->second.get();
    auto camera = m_Cameras.find(id);
    return camera != m_Cameras.end() ? camera->second.get() : nullptr;
}

void QPyxaMenu::AddOrUpdateCamera(const QString& id, const QString& title, const QString& subtitle,
                                  int battery, bool lockShown, bool disabled, bool checkable)
{
    auto found = m_Cameras.find(id);
    if (found == m_Cameras.end()) {
        // Order numbers continue after the nine fixed entries: the first camera gets 9 + 0 = 9.
        auto item = std::make_shared<NSPyxaItem>(this, this, id, title, subtitle,
                                                 static_cast<int>(m_Fixed.size() + m_Cameras.size()));
        found = m_Cameras.emplace(id, item).first;
    } else {
        found->second->SetSubtitle(subtitle);
    }
    found->second->SetBattery(battery);
    found->second->SetLockShown(lockShown);
    found->second->SetDisabled(disabled);
    found->second->SetCheckable(checkable);
    Align();
}

void QPyxaMenu::RemoveCamera(const QString& id)
{
    // The map holds the lasting reference, so erasing runs ~NSItem and takes the entry out of the
    // menu. Align follows because this may have been the one checked entry.
    m_Cameras.erase(id);
    Align();
}

void QPyxaMenu::SetCameraStatus(const QString& id, const QString& text)
{
    auto found = m_Cameras.find(id);
    if (found != m_Cameras.end())
        found->second->SetSubtitle(text);
}

void QPyxaMenu::SetCameraBattery(const QString& id, int level)
{
    auto found = m_Cameras.find(id);
    if (found != m_Cameras.end())
        found->second->SetBattery(level);
}

void QPyxaMenu::SetCameraLockShown(const QString& id, bool shown)
{
    auto found = m_Cameras.find(id);
    if (found != m_Cameras.end())
        found->second->SetLockShown(shown);
}

void QPyxaMenu::SetCameraChecked(const QString& id, bool checked)
{
    auto found = m_Cameras.find(id);
    if (found != m_Cameras.end())
        found->second->SetChecked(checked);
    Align();
}

void QPyxaMenu::DisableCamerasExcept(const QString& id)
{
    // An id without an entry disables all cameras. The named camera is enabled even if it was
    // added as disabled.
    for (auto& camera : m_Cameras)
        camera.second->SetDisabled(camera.first != id);
}

QStringList QPyxaMenu::CameraIds() const
{
    // The ids come in the map's key order, not in the order of adding.
    QStringList ids;
    for (const auto& camera : m_Cameras)
        ids << camera.first;
    return ids;
}

void QPyxaMenu::SetAutorunChecked(bool checked)
{
    m_Fixed.at(QStringLiteral("autorun"))->SetChecked(checked);
    Align();
}

void QPyxaMenu::SetMainItemsEnabled(bool enabled)
{
    for (const char* id : {"about", "autorun", "license", "exit"})
        m_Fixed.at(QString::fromLatin1(id))->SetDisabled(!enabled);
}

void QPyxaMenu::SetUpdateEnabled(bool enabled)
{
    m_Fixed.at(QStringLiteral("update"))->SetDisabled(!enabled);
}

// Finds out whether some entry is both checkable and checked, then gives all entries the same left
// margin, 18 or 10. One checked camera thus moves the titles of the fixed commands too. Call it
// after a change to the flags or to the set of entries.
void QPyxaMenu::Align()
{
    bool offset = false;
    for (const auto& f : m_Fixed)
        offset = offset || (f.second->IsCheckable() && f.second->IsChecked());
    for (const auto& c : m_Cameras)
        offset = offset || (c.second->IsCheckable() && c.second->IsChecked());
    for (const auto& f : m_Fixed)
        f.second->SetCheckOffset(offset);
    for (const auto& c : m_Cameras)
        c.second->SetCheckOffset(offset);
}

void QPyxaMenu::ItemActivated(const QString& id, bool checked, int kind)
{
    if (kind == NSItem::CameraItem) {
        Align();
        emit pyxaActionToggled(id, checked);
        return;
    }
    NSItem* item = Item(id);
    // The id "help" becomes "helpActionTriggered", which Qt looks up by name at run time, so a
    // mismatch shows up only then. The arguments must fit the signal: a checkable command needs
    // one that takes a bool, as "autorun" has. The queued call lets receivers run after the timer
    // callback has returned.
    const QByteArray signal = (id + QStringLiteral("ActionTriggered")).toLatin1();
    if (item && item->IsCheckable()) {
        Align();
        QMetaObject::invokeMethod(this, signal.constData(), Qt::QueuedConnection, Q_ARG(bool, checked));
    } else {
        QMetaObject::invokeMethod(this, signal.constData(), Qt::QueuedConnection);
    }
}

// Clears highlights left from the previous opening. The debug entry is decided once per opening,
// so pressing Option while the menu is open does not reveal it.
void QPyxaMenu::OnMenuABoutToShow()
{
    for (const auto& f : m_Fixed)
        f.second->MouseExited();
    for (const auto& c : m_Cameras)
        c.second->MouseExited();
    m_Fixed.at(QStringLiteral("debug"))->SetVisible(s_OptionHeld());
}

QString ResourcesFolder()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/");
}

// WriteOnly empties an existing file, so its old content is already gone if the write then fails.
// A missing folder is not created and makes the open fail. Empty data succeeds and leaves an empty
// file.
bool WriteBufferToFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qDebug().noquote() << QStringLiteral("Error: Could not open file for writing: ") + path;
        return false;
    }
    if (file.write(data) != data.size()) {
        qDebug().noquote() << QStringLiteral("Error: Writing to file failed: ") + path;
        return false;
    }
    return true;
}
