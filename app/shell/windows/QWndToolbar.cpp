/*
 * Builds the window's top bar: a home button, a tab for each added source and a menu button with
 * its drop-down. The home button and the tabs share one exclusive button group, whose clicks leave
 * as mainPageClicked or as sourceClicked with the tab's id. AddTab and RemoveTab keep the id map,
 * the tab layout and that group in step. Menu choices are passed on as App signals, and the owner
 * of the toolbar acts on them.
 */
#include "QWndToolbar.h"

#include "ShellWindowResources.h"
#include "dialogs/QHiResLabel.h"
#include "shell/widgets/DropDownMenu.h"
#include "shell/widgets/ShellResources.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QSpacerItem>

namespace {

// Neighbours share one separator: a button draws its right edge, the home button adds the left
// one, and the menu button at the far end draws only its left. The checked colour equals the
// camera page's background, so the selected tab blends into that page.
const char* const c_ToolbarStyle = R"(QPushButton {
  background-color: #141414;
  border-width: 0px 1px 0px 0px;
  border-style: solid;
  border-color: #2c2c2c;
  margin: 1px 0px 1px 0px;
}
QPushButton#main_page { border-width: 0px 1px 0px 1px; }
QPushButton#menu { border-width: 0px 0px 0px 1px; }
QPushButton:checked { background-color: #1C1C1E; }
)";

} // namespace

void Ui::QWndToolbar::setupUi(QWidget* toolbar)
{
    toolbar->setObjectName(QStringLiteral("QWndToolbar"));
    toolbar->resize(646, 40);
    toolbar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    toolbar->setMinimumSize(300, 40);
    // 16777215 is Qt's largest widget size, so the width stays unlimited while the height is held
    // at 40.
    toolbar->setMaximumSize(16777215, 40);
    toolbar->setStyleSheet(QString::fromLatin1(c_ToolbarStyle));

    horizontalLayout = new QHBoxLayout(toolbar);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);

    main_page = new QPushButton(toolbar);
    main_page->setObjectName(QStringLiteral("main_page"));
    main_page->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    main_page->setFixedSize(40, 40);
    main_page->setIcon(QIcon(QStringLiteral(":/imgs/res/home_tab.svg")));
    main_page->setIconSize(QSize(12, 12));
    main_page->setCheckable(true);
    horizontalLayout->addWidget(main_page);

    tab_container = new QHBoxLayout();
    tab_container->setObjectName(QStringLiteral("tab_container"));
    tab_container->setSpacing(0);
    tab_container->setContentsMargins(-1, -1, 0, -1);
    horizontalLayout->addLayout(tab_container);

    // Takes the spare width, which keeps the tabs at the left and the menu button at the right
    // edge.
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout->addItem(horizontalSpacer);

    menu = new QPushButton(toolbar);
    menu->setObjectName(QStringLiteral("menu"));
    menu->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    menu->setFixedSize(40, 40);
    menu->setStyleSheet(QString());
    menu->setIcon(QIcon(QStringLiteral(":/imgs/res/menu_btn.svg")));
    menu->setIconSize(QSize(14, 14));
    // Checkable so that the button looks pressed while the menu is open; menuAboutToHide clears
    // it.
    menu->setCheckable(true);
    menu->setFlat(true);
    horizontalLayout->addWidget(menu);
}

// The icon and the name are child labels in a layout, and the button's own text and icon stay
// empty. That is why QTabButton takes its size hints from the layout.
void Ui::QTabButton::setupUi(QPushButton* button)
{
    button->setObjectName(QStringLiteral("QTabButton"));
    button->resize(180, 40);
    button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    button->setMinimumSize(40, 40);
    // Caps a tab at 180 pixels however long the name is; the other limit keeps it at least 40
    // wide.
    button->setMaximumSize(180, 16777215);
    button->setStyleSheet(QStringLiteral("QLabel { color: #AEAEB2; }"));
    button->setFlat(true);

    horizontalLayout = new QHBoxLayout(button);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(10);
    horizontalLayout->setContentsMargins(10, 0, 0, 0);
    icon = new QHiResLabel(button);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setFixedSize(18, 18);
    icon->setScaledContents(true);
    icon->setPixmap(QPixmap(QStringLiteral(":/imgs/res/dd_w_c1_a1.svg")));
    horizontalLayout->addWidget(icon);
    name = new QLabel(button);
    name->setObjectName(QStringLiteral("name"));
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    QFont font = name->font();
    font.setPixelSize(12); // designed where a point is a pixel
    name->setFont(font);
    name->setIndent(0);
    horizontalLayout->addWidget(name);
}

QTabButton::QTabButton(const QString& id, const QString& name, bool wireless, QWidget* parent)
    : QPushButton(parent), m_Id(id), m_Ui(std::make_unique<Ui::QTabButton>())
{
    InitShellResources();
    m_Ui->setupUi(this);
    // The trailing spaces leave a gap after the name, as the layout's right margin is 0.
    m_Ui->name->setText(name + QStringLiteral("   "));
    setCheckable(true);
    m_Ui->icon->setIcon(wireless ? QStringLiteral(":/imgs/res/dd_wl_c1_a1.svg")
                                 : QStringLiteral(":/imgs/res/dd_w_c1_a1.svg"),
                        QIcon::Normal);
}

QTabButton::~QTabButton() = default;

// QPushButton would measure its own empty text and icon. The layout adds up the real contents:
// with a name label 70 wide, 10 + 18 + 10 + 70 = 108.
QSize QTabButton::sizeHint() const
{
    return layout()->sizeHint();
}

// In a layout the explicit 40 by 40 minimum from setupUi takes precedence over this hint.
QSize QTabButton::minimumSizeHint() const
{
    return layout()->minimumSize();
}

QWndToolbar::QWndToolbar(QWidget* parent)
    : QWidget(parent), m_Ui(std::make_unique<Ui::QWndToolbar>()), m_Menu(new DropDownMenu(parent))
{
    InitShellWindowResources();
    m_Ui->setupUi(this);
    // Makes the layout place the button by its full widget rectangle, without the adjustments some
    // platform styles apply.
    m_Ui->menu->setAttribute(Qt::WA_LayoutUsesWidgetRect);
    m_Ui->main_page->installEventFilter(this);
    m_Ui->menu->installEventFilter(this);

    // The menu button is left out of the group on purpose: as a member, opening the menu would
    // uncheck the current page.
    m_Group.addButton(m_Ui->main_page);
    m_Group.setExclusive(true);
    // setChecked doesn't raise buttonClicked, so no mainPageClicked is sent for this initial
    // state.
    m_Ui->main_page->setChecked(true);
    // buttonClicked has more than one signature in Qt 5; QOverload picks the one that carries the
    // button.
    connect(&m_Group, QOverload<QAbstractButton*>::of(&QButtonGroup::buttonClicked), this,
            &QWndToolbar::onBtnClicked);

    auto update = m_Menu->AddAction(QStringLiteral("update"), QStringLiteral("Check for Updates"),
                                    QStringLiteral(":/imgs/res/dd_update.svg"), true, true);
    update->SetTickIconSize(QSize(16, 16));
    connect(update.get(), &DropDownActionWidget::OnItemSelected, this, &QWndToolbar::OnAppUpdate);
    m_Menu->AddSeparator();
    // SetAutorunChecked finds this item by the id autorun, so the two strings must stay equal.
    auto autorun = m_Menu->AddAction(QStringLiteral("autorun"), QStringLiteral("Launch on Startup"),
                                     QStringLiteral(":/imgs/res/dd_launch_disabled.svg"), true, false);
    autorun->SetCheckedIcon(QStringLiteral(":/imgs/res/dd_launch_active.svg"));
    autorun->SetTickIconSize(QSize(30, 20));
    connect(autorun.get(), &DropDownActionWidget::OnItemSelected, this, &QWndToolbar::OnAppAutorun);
    m_Menu->AddSeparator();
    const QString info = QStringLiteral(":/imgs/res/dd_info.svg");
    auto help = m_Menu->AddAction(QStringLiteral("help"), QStringLiteral("Help"), info, false, true);
    connect(help.get(), &DropDownActionWidget::OnItemSelected, this, &QWndToolbar::OnAppHelp);
    auto about = m_Menu->AddAction(QStringLiteral("about"), QStringLiteral("About"), info, false, true);
    connect(about.get(), &DropDownActionWidget::OnItemSelected, this, &QWndToolbar::OnAppAbout);
    auto licenses =
        m_Menu->AddAction(QStringLiteral("licenses"), QStringLiteral("Licenses"), info, false, true);
    connect(licenses.get(), &DropDownActionWidget::OnItemSelected, this, &QWndToolbar::AppLicenses);
    auto report = m_Menu->AddAction(QStringLiteral("report_a_problem"), QStringLiteral("Report a problem"),
                                    info, false, true);
    connect(report.get(), &DropDownActionWidget::OnItemSelected, this, &QWndToolbar::OnAppReportAProblem);
    m_Menu->AddSeparator();
    auto quit = m_Menu->AddAction(QStringLiteral("quit"), QStringLiteral("Quit Application"),
                                  QStringLiteral(":/imgs/res/dd_quit.svg"), false, true);
    connect(quit.get(), &DropDownActionWidget::OnItemSelected, this, &QWndToolbar::OnAppQuit);

    // Queued, so that the button is unchecked from the event loop, after the event that closed the
    // menu has been handled.
    connect(m_Menu, &DropDownMenu::onAboutToHide, this, &QWndToolbar::menuAboutToHide, Qt::QueuedConnection);
    connect(m_Ui->menu, &QPushButton::clicked, this, &QWndToolbar::onMenuClicked);
}

QWndToolbar::~QWndToolbar() = default;

// The id must not be in use: a second tab would take over the map entry, and RemoveTab could no
// longer reach the first. The new tab is not selected, and the result is true in every case.
bool QWndToolbar::AddTab(const QString& id, const QString& name, bool wireless)
{
    auto* tab = new QTabButton(id, name, wireless, this);
    tab->installEventFilter(this);
    m_Tabs.insert(id, tab);
    m_Ui->tab_container->addWidget(tab);
    m_Group.addButton(tab);
    return true;
}

// An unknown id gives a null tab and changes nothing, so a repeated removal is harmless.
void QWndToolbar::RemoveTab(const QString& id)
{
    QTabButton* tab = m_Tabs.value(id);
    if (tab == nullptr)
        return;
    // Selection moves home while the tab is still in the group, so the exclusive group unchecks
    // the tab itself. The signal is emitted by hand because setChecked causes no click; without it
    // the window would keep showing the removed source.
    if (tab->isChecked()) {
        m_Ui->main_page->setChecked(true);
        emit mainPageClicked();
    }
    m_Ui->tab_container->removeWidget(tab);
    m_Group.removeButton(tab);
    // deleteLater waits for the event loop, so the tab is hidden at once. The delay also allows a
    // removal that starts in the tab's own click handler.
    tab->hide();
    tab->deleteLater();
    m_Tabs.remove(id);
}

void QWndToolbar::SetAutorunChecked(bool on)
{
    m_Menu->SetChecked(QStringLiteral("autorun"), on);
}

void QWndToolbar::hideMenu()
{
    m_Menu->hide();
}

// Places the menu 8 pixels below the given corner and 8 in from the right. For a corner at (1000,
// 40) and a menu of 200 by 300, the top left is (1000 - 8 - 200, 40 + 8) = (792, 48).
QRect QWndToolbar::MenuGeometry(const QPoint& bottomRight, const QSize& menuSize)
{
    return QRect(QPoint(bottomRight.x() - 8 - menuSize.width(), bottomRight.y() + 8), menuSize);
}

// Runs for user clicks only. The cast separates tabs from other buttons; the id stored in the tab
// tells the receiver which source to show.
void QWndToolbar::onBtnClicked(QAbstractButton* btn)
{
    if (btn == m_Ui->main_page)
        emit mainPageClicked();
    else if (auto* tab = qobject_cast<QTabButton*>(btn))
        emit sourceClicked(tab->Id());
}

void QWndToolbar::onMenuClicked()
{
    // The corner is the toolbar's last pixel, hence the - 1, in screen coordinates.
    const QPoint bottomRight = mapToGlobal(QPoint(width() - 1, height() - 1));
    m_Menu->setGeometry(MenuGeometry(bottomRight, m_Menu->size()));
    m_Menu->show();
}

void QWndToolbar::OnAppHelp()
{
    emit AppHelp();
}

void QWndToolbar::OnAppAbout()
{
    emit AppAbout();
}

void QWndToolbar::OnAppReportAProblem()
{
    emit AppReportAProblem();
}

void QWndToolbar::OnAppQuit()
{
    emit AppQuit();
}

void QWndToolbar::OnAppUpdate()
{
    emit AppUpdate();
}

// The item's id is dropped, because the signal name already says which item it was; only the new
// state travels on.
void QWndToolbar::OnAppAutorun(QString, bool checked)
{
    emit AppAutorun(checked);
}

void QWndToolbar::menuAboutToHide()
{
    m_Ui->menu->setChecked(false);
}

// Watches the home button, the menu button and the tabs, which share one flag. While it is set,
// the next mouse release is swallowed, so the button under it sees no click, and the flag is
// cleared. A press arriving first also clears the flag but goes through, so a fresh click works
// normally.
bool QWndToolbar::eventFilter(QObject* watched, QEvent* event)
{
    if (m_IgnoreNextRelease) {
        if (event->type() == QEvent::MouseButtonRelease) {
            m_IgnoreNextRelease = false;
            event->ignore();
            return true;
        }
        if (event->type() == QEvent::MouseButtonPress)
            m_IgnoreNextRelease = false;
    }
    return QWidget::eventFilter(watched, event);
}
