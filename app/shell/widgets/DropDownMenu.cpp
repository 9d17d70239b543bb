/*
 * Builds a popup menu from button rows and separators, and a two-line camera header that shows the
 * same camera-state icons. The Ui classes create child widgets and layouts, while the classes
 * outside that namespace fill them and react to input. Three booleans are packed into a key that
 * selects a state icon, and a key without an icon leaves the widget's earlier state in place.
 * DropDownMenu keeps its rows by id in shared pointers. Releasing a row flips its flag and emits
 * OnItemSelected, and the click that follows may hide the menu, which then emits onAboutToHide.
 */
#include "shell/widgets/DropDownMenu.h"

#include "dialogs/QHiResLabel.h"
#include "shell/widgets/ShellResources.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMap>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

// wireless | connected << 1 | active << 2
std::uint8_t StateKey(bool wireless, bool connected, bool active)
{
    // One bit for each flag, so the key runs from 0 to 7. Wireless, connected and active give 1 |
    // 2 | 4 = 7; wired, connected and active give 0 | 2 | 4 = 6.
    return std::uint8_t((wireless ? 1 : 0) | (connected ? 2 : 0) | (active ? 4 : 0));
}

// The icons by key; the states without one are absent.
const QMap<std::uint8_t, QString>& StateIcons()
{
    // Built on the first call and then shared by reference. Keys 0, 2 and 3 are the missing ones:
    // a wired camera that is not active, connected or not, and a wireless one that is connected
    // but not active.
    static const QMap<std::uint8_t, QString> s_icons{
        {4, QStringLiteral(":/imgs/res/dd_w_c0_a1.svg")},  {6, QStringLiteral(":/imgs/res/dd_w_c1_a1.svg")},
        {1, QStringLiteral(":/imgs/res/dd_wl_c0_a0.svg")}, {5, QStringLiteral(":/imgs/res/dd_wl_c0_a1.svg")},
        {7, QStringLiteral(":/imgs/res/dd_wl_c1_a1.svg")},
    };
    return s_icons;
}

QString StateIcon(std::uint8_t key)
{
    // For a missing key value() returns an empty string and adds nothing to the map. Callers test
    // isEmpty() to learn that a state has no icon.
    return StateIcons().value(key);
}

// A light monospace-hinted font of a pixel size, as the items' labels use.
QFont ItemFont(const QFont& base, int px)
{
    // Works on a copy, so the family and the other traits of the base font carry over. The pixel
    // size replaces whatever size the base had.
    QFont font = base;
    font.setPixelSize(px);
    font.setStyleHint(QFont::Monospace);
    font.setWeight(QFont::ExtraLight);
    return font;
}

// Makes a label whose minimum and maximum sizes are equal, so the layout cannot stretch it. The
// parent owns the label. The placeholder is read from the resources at once, so InitShellResources
// must have run before a setupUi that calls this.
QHiResLabel* IconLabel(QWidget* parent, const char* name, QSize size, const char* placeholder)
{
    auto* label = new QHiResLabel(parent);
    label->setObjectName(QString::fromUtf8(name));
    label->setMinimumSize(size);
    label->setMaximumSize(size);
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(QPixmap(QString::fromUtf8(placeholder)));
    return label;
}

} // namespace

QString CameraStateIcon(bool wireless, bool connected, bool active)
{
    return StateIcon(StateKey(wireless, connected, active));
}

namespace Ui {

// Holds bare pointers to widgets that the form owns as their parent, so deleting this object frees
// none of them. The pointers have no value until setupUi has run.
class DropDownItem
{
public:
    QHBoxLayout* horizontalLayout;
    QHiResLabel* icon;
    QLabel* name;

    void setupUi(QWidget* form)
    {
        if (form->objectName().isEmpty())
            form->setObjectName(QString::fromUtf8("DropDownItem"));
        form->resize(130, 24);
        form->setMinimumSize(QSize(130, 24));
        // At least the form's width, wider where the row leaves room, so a long entry is not cut.
        form->setMaximumSize(QSize(QWIDGETSIZE_MAX, 24));
        form->setStyleSheet(QString::fromUtf8("QLabel{\n\tcolor:#C7C7CC;\n}"));
        horizontalLayout = new QHBoxLayout(form);
        horizontalLayout->setSpacing(8);
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        horizontalLayout->setContentsMargins(0, 0, 0, 0);
        icon = IconLabel(form, "icon", QSize(24, 24), ":/imgs/res/dd_wl_c1_a1.svg");
        horizontalLayout->addWidget(icon);
        name = new QLabel(form);
        name->setObjectName(QString::fromUtf8("name"));
        name->setMinimumSize(QSize(0, 24));
        // 16777215 is Qt's QWIDGETSIZE_MAX, meaning no limit on the width; the height stays at 24.
        name->setMaximumSize(QSize(16777215, 24));
        QFont font;
        font.setPixelSize(14);
        name->setFont(font);
        name->setStyleSheet(QString());
        horizontalLayout->addWidget(name);
        // The expanding spacer takes the spare width, which keeps the icon and the name together
        // at the left.
        horizontalLayout->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        form->setWindowTitle(QCoreApplication::translate("DropDownItem", "Form", nullptr));
        name->setText(QString());
        QMetaObject::connectSlotsByName(form);
    }
};

// Lays out one row: the item at the left, an expanding spacer, and the tick at the right. The 8
// pixel margins leave 40 - 8 - 8 = 24 pixels of height, exactly that of the item and the tick.
class DropDownActionWidget
{
public:
    QHBoxLayout* horizontalLayout;
    ::DropDownItem* dd_item;
    QHiResLabel* tick;

    void setupUi(QPushButton* form)
    {
        // The name has to be set before connectSlotsByName runs below, because the row's own slot
        // is found through it.
        if (form->objectName().isEmpty())
            form->setObjectName(QString::fromUtf8("DropDownActionWidget"));
        form->resize(227, 40);
        form->setMinimumSize(QSize(227, 40));
        form->setMaximumSize(QSize(227, 40));
        form->setStyleSheet(QString::fromUtf8("QPushButton:hover{ border-radius:8px; border-style: solid; "
                                              "background: rgba(255, 255, 255, 13);}\n"
                                              "QPushButton:pressed{ border-radius:8px; border-style: solid; "
                                              "background: rgba(255, 255, 255, 9);}\n"
                                              "QPushButton{ border:none; background:none;}\n"
                                              "QPushButton::menu-indicator{ image: none; }"));
        horizontalLayout = new QHBoxLayout(form);
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        horizontalLayout->setContentsMargins(8, 8, 8, 8);
        // The leading :: is needed: inside this namespace the plain name would mean
        // Ui::DropDownItem, the layout holder, and not the widget.
        dd_item = new ::DropDownItem(QString(), true, false, false, form);
        dd_item->setObjectName(QString::fromUtf8("dd_item"));
        QFont font;
        font.setPixelSize(12);
        dd_item->setFont(font);
        horizontalLayout->addWidget(dd_item);
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        tick = IconLabel(form, "tick", QSize(30, 24), ":/imgs/res/dd_tick.svg");
        horizontalLayout->addWidget(tick);
        form->setWindowTitle(QCoreApplication::translate("DropDownActionWidget", "Form", nullptr));
        form->setText(QString());
        // The search covers the form itself as well as its children. It ties the button's released
        // signal to on_DropDownActionWidget_released, so renaming the object or the slot alone
        // would silently stop rows from reporting.
        QMetaObject::connectSlotsByName(form);
    }
};

// Nests three layers: the form, the painted panel called widget, and pyxa_container, whose
// verticalLayout_3 receives the rows and separators. The panel's margins leave 245 - 16 = 229
// pixels, room for a row of 227.
class DropDownMenu
{
public:
    QVBoxLayout* verticalLayout;
    QWidget* widget;
    QVBoxLayout* verticalLayout_2;
    QWidget* pyxa_container;
    QVBoxLayout* verticalLayout_3;

    void setupUi(QWidget* form)
    {
        if (form->objectName().isEmpty())
            form->setObjectName(QString::fromUtf8("DropDownMenu"));
        form->resize(245, 58);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        form->setSizePolicy(policy);
        // Equal minimum and maximum widths fix the menu at 245 pixels, while the height stays free
        // to follow the rows.
        form->setMinimumSize(QSize(245, 0));
        form->setMaximumSize(QSize(245, 16777215));
        // The frameShape value 4 is QFrame::HLine, the shape AddSeparator gives its lines, so that
        // rule styles the separators. The border is bound to the object name widget, which must
        // stay the same in both places.
        form->setStyleSheet(QString::fromUtf8(
            "QMenu{ border:none; }\n"
            "QWidget#widget{ border: 1px solid #404040; background: #2C2C2C; border-radius: 7px; }\n"
            "QFrame[frameShape=\"4\"]{ margin-left: 8px; margin-right: 8px; color: rgba(255, 255, 255, 13); "
            "}"));
        verticalLayout = new QVBoxLayout(form);
        verticalLayout->setSpacing(0);
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
        verticalLayout->setContentsMargins(0, 0, 0, 0);
        widget = new QWidget(form);
        widget->setObjectName(QString::fromUtf8("widget"));
        verticalLayout_2 = new QVBoxLayout(widget);
        verticalLayout_2->setSpacing(0);
        verticalLayout_2->setObjectName(QString::fromUtf8("verticalLayout_2"));
        verticalLayout_2->setContentsMargins(8, 8, 8, 8);
        pyxa_container = new QWidget(widget);
        pyxa_container->setObjectName(QString::fromUtf8("pyxa_container"));
        verticalLayout_3 = new QVBoxLayout(pyxa_container);
        verticalLayout_3->setSpacing(0);
        verticalLayout_3->setObjectName(QString::fromUtf8("verticalLayout_3"));
        verticalLayout_3->setContentsMargins(0, 0, 0, 0);
        verticalLayout_2->addWidget(pyxa_container);
        verticalLayout->addWidget(widget);
        form->setWindowTitle(QCoreApplication::translate("DropDownMenu", "Form", nullptr));
        QMetaObject::connectSlotsByName(form);
    }
};

// Places the icon beside two stacked labels in a fixed box of 150 by 32. The labels may be 17 and
// 13 pixels high, 30 in all, which fits the 32 available.
class MultilineDropDownItem
{
public:
    QWidget* horizontalWidget;
    QHBoxLayout* horizontalLayout;
    QHiResLabel* icon;
    QWidget* verticalWidget;
    QVBoxLayout* verticalLayout;
    QLabel* name;
    QLabel* connection_info;

    void setupUi(QWidget* form)
    {
        if (form->objectName().isEmpty())
            form->setObjectName(QString::fromUtf8("MultilineDropDownItem"));
        form->resize(150, 32);
        form->setMinimumSize(QSize(150, 32));
        form->setMaximumSize(QSize(150, 32));
        QFont font;
        font.setKerning(false);
        form->setFont(font);
        form->setAutoFillBackground(false);
        form->setStyleSheet(QString::fromUtf8("QLabel#name{ font-size:12px; }\n"
                                              "QLabel#connection_info{ font-size:12px; }"));
        horizontalWidget = new QWidget(form);
        horizontalWidget->setObjectName(QString::fromUtf8("horizontalWidget"));
        // The form has no layout of its own, so this inner widget is placed by hand. Its size must
        // be changed together with the form's.
        horizontalWidget->setGeometry(QRect(0, 0, 150, 32));
        horizontalWidget->setMinimumSize(QSize(150, 32));
        horizontalWidget->setMaximumSize(QSize(150, 32));
        horizontalLayout = new QHBoxLayout(horizontalWidget);
        horizontalLayout->setSpacing(0);
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        horizontalLayout->setContentsMargins(0, 0, 0, 0);
        icon = IconLabel(horizontalWidget, "icon", QSize(26, 26), ":/imgs/res/dd_wl_c1_a1.svg");
        horizontalLayout->addWidget(icon);
        verticalWidget = new QWidget(horizontalWidget);
        verticalWidget->setObjectName(QString::fromUtf8("verticalWidget"));
        verticalWidget->setMaximumSize(QSize(16777215, 32));
        verticalLayout = new QVBoxLayout(verticalWidget);
        verticalLayout->setSpacing(0);
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
        verticalLayout->setContentsMargins(10, 0, 0, 0);
        name = new QLabel(verticalWidget);
        name->setObjectName(QString::fromUtf8("name"));
        name->setMaximumSize(QSize(16777215, 17));
        verticalLayout->addWidget(name);
        connection_info = new QLabel(verticalWidget);
        connection_info->setObjectName(QString::fromUtf8("connection_info"));
        connection_info->setMaximumSize(QSize(16777215, 13));
        connection_info->setStyleSheet(QString::fromUtf8("color:#636366;"));
        verticalLayout->addWidget(connection_info);
        horizontalLayout->addWidget(verticalWidget);
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        form->setWindowTitle(QCoreApplication::translate("MultilineDropDownItem", "Form", nullptr));
        name->setText(QString());
        connection_info->setText(QString());
        QMetaObject::connectSlotsByName(form);
    }
};

} // namespace Ui

// The icon labels follow their window's screen themselves (QHiResLabel): an item needs no screen
// handling of its own.

DropDownItem::DropDownItem(QWidget* parent) : DropDownItem(QString(), true, false, false, parent) {}

// A state without an icon is not stored. With wired, connected and not active the key is 2, so
// m_state keeps its default of 1 and the label keeps the placeholder from setupUi.
DropDownItem::DropDownItem(const QString& name, bool wireless, bool connected, bool active, QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::DropDownItem>())
{
    // Has to come before setupUi, which already loads a placeholder from these resources.
    InitShellResources();
    m_ui->setupUi(this);
    m_ui->name->setText(name);
    const std::uint8_t key = StateKey(wireless, connected, active);
    if (!StateIcon(key).isEmpty()) {
        m_state = key;
        ShowIcon();
    }
}

DropDownItem::~DropDownItem() = default;

void DropDownItem::ShowIcon()
{
    // Tests whether an icon was set, not whether it has a picture: SetIcon with an empty path
    // still counts as a custom icon and keeps the state icon away.
    if (m_customIcon)
        m_ui->icon->setIcon(*m_customIcon, QIcon::Normal);
    else if (!StateIcon(m_state).isEmpty())
        m_ui->icon->setIcon(StateIcon(m_state), QIcon::Normal);
}

// Also turns the alignment to the right and vertical centre, so calling it changes more than the
// size.
void DropDownItem::SetFontPixelSize(int px)
{
    m_ui->name->setFont(ItemFont(m_ui->name->font(), px));
    m_ui->name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

void DropDownItem::SetIconSize(int n)
{
    m_ui->icon->setIconSize(QSize(n, n));
}

// Nothing in this class clears m_customIcon again, so a later call can swap the custom icon but
// not bring back the state icon.
void DropDownItem::SetIcon(const QString& path)
{
    m_customIcon = std::make_unique<QIcon>(path);
    ShowIcon();
}

void DropDownItem::HideIcon()
{
    // A hidden widget takes no room in its layout, so the name moves into the place of the icon.
    m_ui->icon->hide();
}

void DropDownItem::SetText(const QString& text)
{
    m_ui->name->setText(text);
}

// icon_on_right decides which label carries the icon: the item's own at the left, or the tick at
// the right with the item's icon hidden. The id is kept for reporting; the text is what the user
// reads.
DropDownActionWidget::DropDownActionWidget(const QString& id, const QString& text, const QString& icon_path,
                                           bool icon_on_right, QSize tick_size, QWidget* parent)
    : QPushButton(parent), m_ui(std::make_unique<Ui::DropDownActionWidget>()), m_id(id)
{
    InitShellResources();
    m_ui->setupUi(this);
    m_ui->dd_item->SetText(id);
    // Stays hidden unless the branch for a right-hand icon shows it again.
    m_ui->tick->hide();
    // Makes layouts use the widget's full rectangle instead of a style's adjusted one, so the
    // fixed row sizes add up as written.
    setAttribute(Qt::WA_LayoutUsesWidgetRect);

    // Kept for both placements, because ShowTick returns to this icon whenever the row is
    // unchecked.
    m_icon = QIcon(icon_path);
    m_ui->dd_item->SetFontPixelSize(12);
    if (icon_on_right) {
        m_ui->dd_item->SetIconSize(0);
        m_ui->dd_item->SetIcon(QString());
        m_ui->dd_item->HideIcon();
        m_ui->tick->setVisible(true);
        m_ui->tick->setIconSize(tick_size);
        m_ui->tick->setIcon(m_icon, QIcon::Normal);
    } else {
        m_ui->dd_item->SetIconSize(16);
        m_ui->dd_item->SetIcon(icon_path);
    }
    m_ui->dd_item->SetText(text);
}

DropDownActionWidget::~DropDownActionWidget() = default;

// m_checkable is the row's own flag, apart from QAbstractButton's checkable property. Nothing is
// redrawn here: the new icon appears at the next SetChecked or release.
void DropDownActionWidget::SetCheckedIcon(const QString& path)
{
    m_checkable = true;
    m_checkedIcon = QIcon(path);
}

// Emits no signal, so an owner can correct the row from code without being told of it as if the
// user had chosen it.
void DropDownActionWidget::SetChecked(bool on)
{
    if (!m_checkable)
        return;
    m_checked = on;
    ShowTick();
}

// Both callers make sure that the row is checkable. Without that check a plain row, which has no
// checked icon, would be given an empty one.
void DropDownActionWidget::ShowTick()
{
    m_ui->tick->setIcon(m_checked ? m_checkedIcon : m_icon, QIcon::Normal);
}

void DropDownActionWidget::SetTickIconSize(QSize size)
{
    m_ui->tick->setIconSize(size);
}

// The flag flips for plain rows too, so their reports alternate true, false, true, while the
// redraw is left to checkable rows.
void DropDownActionWidget::on_DropDownActionWidget_released()
{
    m_checked = !m_checked;
    if (m_checkable)
        ShowTick();
    // Comes after the flip and the redraw, so a receiver that calls SetChecked from its handler
    // has the last word on the state.
    emit OnItemSelected(m_id, m_checked);
}

// The panel and its layouts exist before the window flags and attributes are set, and the size is
// taken last, once the layouts have been activated.
DropDownMenu::DropDownMenu(QWidget* parent) : QWidget(parent), m_ui(std::make_unique<Ui::DropDownMenu>())
{
    m_ui->setupUi(this);
    setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    // A window of its own: the desktop names it, so it carries the program's name, not the
    // form's placeholder.
    setWindowTitle(QGuiApplication::applicationDisplayName());
    // Lets the desktop show through outside the panel's rounded corners; otherwise the popup would
    // be a filled rectangle.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_MouseTracking);
    // Children first, so that each layout sees its children's settled sizes.
    const QList<QLayout*> layouts = findChildren<QLayout*>();
    // findChildren lists an outer layout before those nested in it, so walking backwards handles
    // verticalLayout_3, then verticalLayout_2, then verticalLayout.
    for (auto it = layouts.rbegin(); it != layouts.rend(); ++it) {
        (*it)->invalidate();
        (*it)->activate();
    }
    if (layout()) {
        layout()->invalidate();
        layout()->activate();
    }
    resize(sizeHint());
}

// This has to happen in the destructor's body. m_items is released after it, which frees the rows
// nobody else holds, and QWidget deletes its remaining children last. Separators are not in
// m_items and go with those children.
DropDownMenu::~DropDownMenu()
{
    // The rows belong to their shared pointers alone: a row that someone still holds must not be
    // deleted again as a child of this menu.
    for (auto& entry : m_items)
        entry.second->setParent(nullptr);
}

// A known id yields the existing row with its old text and icon; the arguments of the second call
// are dropped. The caller shares ownership of the row with the menu.
std::shared_ptr<DropDownActionWidget> DropDownMenu::AddAction(const QString& id, const QString& text,
                                                              const QString& icon_path, bool icon_on_right,
                                                              bool hide_on_click)
{
    auto row = std::make_shared<DropDownActionWidget>(id, text, icon_path, icon_on_right, QSize(16, 16));
    // emplace does not overwrite. For a repeated id, inserted.first points to the earlier entry
    // and the row just built is freed on return.
    const auto inserted = m_items.emplace(id, row);
    const std::shared_ptr<DropDownActionWidget>& item = inserted.first->second;
    // Gives the row its parent, pyxa_container. A row that is already in the layout is moved to
    // the end, not listed twice.
    m_ui->verticalLayout_3->addWidget(item.get());
    // QAbstractButton emits released before clicked, so the row has reported its selection by the
    // time the menu hides. Connecting to released instead would make the order depend on the
    // connections.
    if (hide_on_click)
        connect(item.get(), &QPushButton::clicked, this, &QWidget::hide);
    return item;
}

// The container owns the line, and no id is kept for it, so it cannot be looked up later.
void DropDownMenu::AddSeparator()
{
    auto* line = new QFrame(m_ui->pyxa_container);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setMinimumHeight(6);
    m_ui->verticalLayout_3->addWidget(line);
}

void DropDownMenu::SetChecked(const QString& id, bool on)
{
    if (DropDownActionWidget* row = Action(id))
        row->SetChecked(on);
}

// Lends a pointer that the menu still owns, or null for an unknown id. find() is used so that a
// lookup adds no empty entry.
DropDownActionWidget* DropDownMenu::Action(const QString& id) const
{
    const auto it = m_items.find(id);
    return it == m_items.end() ? nullptr : it->second.get();
}

void DropDownMenu::setVisible(bool visible)
{
    // The base call comes first, so listeners already find the menu hidden. QWidget::hide and
    // closing the popup both arrive here. The signal does not depend on the earlier state, so
    // hiding a hidden menu emits it again.
    QWidget::setVisible(visible);
    if (!visible)
        emit onAboutToHide();
}

// Starts with the second line hidden, until SetConnectionInfo receives some text.
MultilineDropDownItem::MultilineDropDownItem(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::MultilineDropDownItem>())
{
    InitShellResources();
    m_ui->setupUi(this);
    m_ui->connection_info->setText(QString());
    m_ui->connection_info->hide();
    for (QLabel* label : {m_ui->name, m_ui->connection_info})
        label->setFont(ItemFont(label->font(), 14));
}

MultilineDropDownItem::~MultilineDropDownItem() = default;

// The stored key and the icon change together or not at all. Wireless, connected and not active
// gives 3, which has no icon, so both stay as they were.
void MultilineDropDownItem::SetState(bool wireless, bool connected, bool active)
{
    const std::uint8_t key = StateKey(wireless, connected, active);
    const QString icon = StateIcon(key);
    if (!icon.isEmpty()) {
        m_state = key;
        m_ui->icon->setIcon(icon, QIcon::Normal);
    }
}

void MultilineDropDownItem::SetName(const QString& name)
{
    m_ui->name->setText(name);
}

void MultilineDropDownItem::SetConnectionInfo(const QString& text)
{
    m_ui->connection_info->setText(text);
    // A hidden label takes no layout space, so with empty text the name has the column to itself.
    m_ui->connection_info->setVisible(!text.isEmpty());
}
