/*
 * Shows cameras as rows in a titled list and passes on clicks on their action buttons, without
 * acting on them. Callers address a row by camera id through QSourceList, which finds the
 * QSourceItem in its map and calls the matching setter; a click travels back through the row's
 * signal, which the list repeats as its own. The two Ui classes build the widgets and layouts, and
 * setupUi has to run before any setter. A row keeps its full status text and shortens the
 * displayed copy again when its size or button changes. The list is visible only after a row was
 * added.
 */
#include "QSourceItem.h"

#include "ShellWindowResources.h"
#include "dialogs/QHiResLabel.h"
#include "shell/widgets/QBatteryWidget.h"
#include "shell/widgets/ShellResources.h"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QVariant>

namespace {

// The top and bottom slices, 67 + 21, add up to the fixed row height of 88, so no middle part is
// stretched vertically. The type selectors use EButton values: 2 is SwitchToWireless and 0 is
// Connect; the others keep the grey background. The # selectors depend on the object names given
// in setupUi.
const char* const c_RowStyle = R"(QSourceItem {
  border-image: url(:/imgs/res/source_item_border.png) 67 10 21 76;
  border-width: 67px 10px 21px 76px;
}
QLabel#battery, QLabel#status { color: #808080; }
QPushButton {
  color: white;
  background-color: #48484A;
  border: none;
  border-radius: 4px;
  padding: 9px 12px;
}
QPushButton[type="2"] { background-color: #007AFF; }
QPushButton[type="0"] { background-color: #00AF31; }
QPushButton:pressed { color: rgba(255, 255, 255, 0.5); }
QPushButton:disabled { color: rgba(255, 255, 255, 0.5); }
)";

// Room the button and the spacing take right of the status text.
constexpr int c_StatusReserve = 129;

QFont PointFont(const QWidget* widget, int points)
{
    QFont font = widget->font();
    font.setPixelSize(points); // the forms were designed where a point is a pixel
    return font;
}

} // namespace

namespace Ui {

// The row's form, set up as the form compiler would.
class QSourceItem
{
public:
    // These pointers own nothing: the widgets are children of the form, which deletes them, and
    // this object merely gives access to them.
    QHBoxLayout* horizontalLayout = nullptr;
    QVBoxLayout* icon_layout = nullptr;
    QHiResLabel* icon = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* name = nullptr;
    QHBoxLayout* horizontalLayout_3 = nullptr;
    QHiResLabel* bat_icon = nullptr;
    QLabel* battery = nullptr;
    QLabel* status = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QPushButton* pushButton = nullptr;

    void setupUi(QWidget* form)
    {
        form->setObjectName(QStringLiteral("QSourceItem"));
        form->setMinimumSize(412, 88);
        form->setMaximumHeight(88);
        form->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
        form->setWindowTitle(QStringLiteral("Form"));
        form->setStyleSheet(QString::fromLatin1(c_RowStyle));

        horizontalLayout = new QHBoxLayout(form);
        horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
        horizontalLayout->setSpacing(25);
        horizontalLayout->setContentsMargins(16, 0, 16, 0);
        horizontalLayout->setSizeConstraint(QLayout::SetMinimumSize);

        icon_layout = new QVBoxLayout();
        icon_layout->setObjectName(QStringLiteral("icon_layout"));
        icon_layout->setSpacing(0);
        icon_layout->setContentsMargins(0, 0, 0, 0);
        icon = new QHiResLabel(form);
        icon->setObjectName(QStringLiteral("icon"));
        icon->setFixedSize(62, 69);
        icon->setAlignment(Qt::AlignCenter);
        icon->setScaledContents(false);
        icon_layout->addWidget(icon);
        horizontalLayout->addLayout(icon_layout);

        horizontalLayout_2 = new QHBoxLayout();
        horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
        horizontalLayout_2->setSpacing(3);
        // Of the 88 pixels of height, 16 above and 16 below leave 56 for the texts and the button.
        horizontalLayout_2->setContentsMargins(0, 16, 0, 16);

        verticalLayout = new QVBoxLayout();
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
        name = new QLabel(form);
        name->setObjectName(QStringLiteral("name"));
        QFont nameFont = PointFont(form, 15);
        nameFont.setWeight(QFont::Normal);
        name->setFont(nameFont);
        name->setText(QStringLiteral("NAME"));
        verticalLayout->addWidget(name);

        horizontalLayout_3 = new QHBoxLayout();
        horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
        horizontalLayout_3->setSpacing(6);
        horizontalLayout_3->setContentsMargins(0, 0, 0, 0);
        bat_icon = new QHiResLabel(form);
        bat_icon->setObjectName(QStringLiteral("bat_icon"));
        bat_icon->setFixedSize(16, 16);
        horizontalLayout_3->addWidget(bat_icon);
        battery = new QLabel(form);
        battery->setObjectName(QStringLiteral("battery"));
        battery->setFixedHeight(16);
        battery->setFont(PointFont(form, 12));
        horizontalLayout_3->addWidget(battery);
        horizontalLayout_3->addStretch(1);
        verticalLayout->addLayout(horizontalLayout_3);

        status = new QLabel(form);
        status->setObjectName(QStringLiteral("status"));
        QFont statusFont = PointFont(form, 12);
        statusFont.setKerning(false);
        status->setFont(statusFont);
        verticalLayout->addWidget(status);
        horizontalLayout_2->addLayout(verticalLayout);

        verticalLayout_2 = new QVBoxLayout();
        verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
        verticalLayout_2->setSpacing(0);
        verticalLayout_2->setContentsMargins(-1, -1, 0, 0);
        pushButton = new QPushButton(form);
        pushButton->setObjectName(QStringLiteral("pushButton"));
        pushButton->setFixedHeight(32);
        // Type and caption are start values; the row's constructor replaces them through
        // SetButton.
        pushButton->setProperty("type", 2);
        pushButton->setText(QStringLiteral("camera is busy"));
        verticalLayout_2->addWidget(pushButton);
        horizontalLayout_2->addLayout(verticalLayout_2);
        // The text column takes the spare width, while the button keeps the width of its caption.
        horizontalLayout_2->setStretch(0, 1);

        horizontalLayout->addLayout(horizontalLayout_2, 1);
    }
};

class QSourceList
{
public:
    QVBoxLayout* verticalLayout = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QHiResLabel* icon = nullptr;
    QLabel* name = nullptr;
    QVBoxLayout* source_container_layout = nullptr;

    void setupUi(QWidget* form)
    {
        form->setObjectName(QStringLiteral("QSourceList"));
        form->setMinimumWidth(412);
        form->setWindowTitle(QStringLiteral("Form"));
        form->setStyleSheet(QStringLiteral("QSourceList { background-color: #1C1C1E; }"));

        verticalLayout = new QVBoxLayout(form);
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
        verticalLayout->setSpacing(16);
        verticalLayout->setContentsMargins(0, 0, 0, 0);

        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
        horizontalLayout->setSpacing(8);
        icon = new QHiResLabel(form);
        icon->setObjectName(QStringLiteral("icon"));
        icon->setFixedSize(24, 24);
        icon->setText(QStringLiteral("icon"));
        horizontalLayout->addWidget(icon);
        name = new QLabel(form);
        name->setObjectName(QStringLiteral("name"));
        name->setFixedHeight(24);
        name->setFont(PointFont(form, 15));
        name->setText(QStringLiteral("name"));
        horizontalLayout->addWidget(name);
        horizontalLayout->addStretch(1);
        verticalLayout->addLayout(horizontalLayout);

        // Stays empty here; QSourceList::AddSource appends the rows, 10 pixels apart.
        source_container_layout = new QVBoxLayout();
        source_container_layout->setObjectName(QStringLiteral("source_container_layout"));
        source_container_layout->setSpacing(10);
        verticalLayout->addLayout(source_container_layout);
    }
};

} // namespace Ui

// SetButton uses the EButton value as index, so the order must follow the enum: Cancel is 5 and
// therefore sixth. A new button value needs a caption at the same position, or value() returns an
// empty string.
const QStringList QSourceItem::s_buttonTexts = {
    QStringLiteral("Connect"),
    QStringLiteral("Disconnect"),
    QStringLiteral("Switch to Wireless"),
    QStringLiteral("Configure \u24D8"),
    QStringLiteral("Camera is Busy"),
    QStringLiteral("Cancel"),
};

QSourceItem::QSourceItem(const QString& id, const QString& name, const QString& icon,
                         Qt::Alignment iconAlignment, int battery, bool charging, const QString& status,
                         EButton button, QWidget* parent)
    : QWidget(parent), m_Id(id), m_Ui(std::make_unique<Ui::QSourceItem>())
{
    // The resource calls come before setupUi, whose style sheet names an image under ":/imgs". The
    // setters come after it, because they write to the widgets it creates. The icon and its
    // alignment are set here and not touched by Update.
    InitShellWindowResources();
    InitShellResources();
    m_Ui->setupUi(this);
    m_Ui->horizontalLayout->setAlignment(m_Ui->icon_layout, iconAlignment);
    m_Ui->icon_layout->setAlignment(m_Ui->icon, iconAlignment);
    m_Ui->icon->setIcon(icon);
    m_Ui->bat_icon->setIcon(QStringLiteral(":/imgs/res/battery_low.svg"));
    SetName(name);
    SetStatus(status);
    SetBattery(battery, charging);
    SetButton(button);
    // The lambda reads m_Button at the time of the click, so it reports the action shown now, not
    // the one the row was built with.
    connect(m_Ui->pushButton, &QPushButton::clicked, this,
            [this] { emit sourceButtonClicked(m_Id, m_Button); });
}

// Defined here because the header only forward-declares the Ui class, and unique_ptr needs the
// complete type to delete it.
QSourceItem::~QSourceItem() = default;

void QSourceItem::Update(const QString& name, int battery, bool charging, const QString& status,
                         EButton button)
{
    SetName(name);
    SetStatus(status);
    SetBattery(battery, charging);
    SetButton(button);
}

void QSourceItem::SetName(const QString& text)
{
    m_Ui->name->setText(text);
}

void QSourceItem::SetStatus(const QString& text)
{
    // The full text is kept apart from the label, so that a wider row can show more of it again
    // and Status() returns it unshortened.
    m_Status = text;
    ElideStatus();
}

void QSourceItem::SetBattery(int level, bool charging)
{
    m_Ui->bat_icon->setIcon(QBatteryWidget::IconFor(level, charging));
    // Only %1 is replaced and the last % stays: 60 gives "60%", 0 gives "0%" and -1 gives no text.
    m_Ui->battery->setText(level < 0 ? QString() : QStringLiteral("%1%").arg(level));
}

// Switches action, colour and caption together. SwitchToWireless, for example, sets the property
// to 2, which selects the blue background. CameraIsBusy is the one state that disables the button
// and so sends no clicks.
void QSourceItem::SetButton(EButton button)
{
    m_Button = button;
    QPushButton* b = m_Ui->pushButton;
    b->setEnabled(button != CameraIsBusy);
    b->setProperty("type", static_cast<int>(button));
    // The style sheet picks the colour by the property only when the button is polished again.
    b->style()->unpolish(b);
    b->style()->polish(b);
    b->setText(s_buttonTexts.value(static_cast<int>(button)));
    b->adjustSize();
    // A new caption changes the button's width. Activating the layouts applies that now instead of
    // in a later event, so that ElideStatus reads current geometry.
    m_Ui->verticalLayout_2->activate();
    m_Ui->verticalLayout_2->update();
    m_Ui->horizontalLayout_2->activate();
    m_Ui->horizontalLayout_2->update();
    ElideStatus();
}

// Works out the room for the status from the area shared by texts and button, less a fixed reserve
// for the button. right() - left() is one less than the width: an area 293 wide with no side
// margins gives 292 - 129 = 163 pixels. An area that is narrower than the reserve, or not laid out
// yet, would give a negative width, so it is limited to 0.
void QSourceItem::ElideStatus()
{
    const QRect area = m_Ui->horizontalLayout_2->geometry();
    const QMargins margins = m_Ui->horizontalLayout_2->contentsMargins();
    const int width = area.right() - area.left() - margins.left() - margins.right() - c_StatusReserve;
    const QFontMetrics metrics(m_Ui->status->font());
    m_Ui->status->setText(metrics.elidedText(m_Status, Qt::ElideRight, qMax(width, 0)));
}

void QSourceItem::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Qt passes a resize to the widget's layout before the widget itself, so the geometry read
    // here already fits the new size.
    ElideStatus();
}

// A plain QWidget subclass does not draw its style sheet's background or border by itself; drawing
// PE_Widget does that, and without it the row's border image would be missing.
void QSourceItem::paintEvent(QPaintEvent*)
{
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

QSourceList::QSourceList(QWidget* parent) : QWidget(parent), m_Ui(std::make_unique<Ui::QSourceList>())
{
    InitShellWindowResources();
    m_Ui->setupUi(this);
    // Hidden explicitly, so that showing the parent does not bring up an empty list; AddSource
    // shows it.
    hide();
}

QSourceList::~QSourceList() = default;

void QSourceList::SetTitleIcon(const QString& path)
{
    // With an empty path the icon is hidden but the image loaded before stays in the label.
    m_Ui->icon->setVisible(!path.isEmpty());
    if (!path.isEmpty())
        m_Ui->icon->setIcon(path);
}

void QSourceList::SetTitle(const QString& text)
{
    m_Ui->name->setVisible(!text.isEmpty());
    m_Ui->name->setText(text);
}

void QSourceList::AddSource(const QString& id, const QString& name, const QString& icon,
                            Qt::Alignment iconAlignment, int battery, bool charging, const QString& status,
                            QSourceItem::EButton button)
{
    auto found = m_Sources.find(id);
    if (found == m_Sources.end()) {
        // The row is created while the list is hidden, and show() then brings it up with the list.
        // Qt does not by itself show a child that is created under a visible parent.
        hide();
        auto* item = new QSourceItem(id, name, icon, iconAlignment, battery, charging, status, button, this);
        connect(item, &QSourceItem::sourceButtonClicked, this, &QSourceList::sourceButtonClicked);
        // The map holds a plain pointer; the row belongs to the list as its Qt parent.
        m_Sources.emplace(id, item);
        m_Ui->source_container_layout->addWidget(item);
        show();
    } else {
        found->second->Update(name, battery, charging, status, button);
    }
    emit listUpdated();
}

void QSourceList::RemoveSource(const QString& id)
{
    auto found = m_Sources.find(id);
    if (found != m_Sources.end()) {
        QSourceItem* item = found->second;
        m_Ui->source_container_layout->removeWidget(item);
        item->hide();
        // The caller may be reacting to a click on this very row, so the deletion waits for the
        // event loop; the row, and an `id` that refers to its own string, stay valid until then.
        // Hiding and erasing take effect at once, so adding the same id again builds a new row.
        item->deleteLater();
        m_Sources.erase(found);
        if (m_Sources.empty())
            hide();
    }
    // Emitted for an unknown id too, so receivers cannot conclude that a row has gone.
    emit listUpdated();
}

bool QSourceList::HasSource(const QString& id) const
{
    return m_Sources.count(id) != 0;
}

int QSourceList::Count() const
{
    return static_cast<int>(m_Sources.size());
}

// The list keeps ownership; do not hold the pointer beyond RemoveSource for that id.
QSourceItem* QSourceList::Source(const QString& id) const
{
    auto found = m_Sources.find(id);
    return found != m_Sources.end() ? found->second : nullptr;
}

void QSourceList::SetSourceName(const QString& id, const QString& name)
{
    if (QSourceItem* item = Source(id))
        item->SetName(name);
}

void QSourceList::SetSourceStatus(const QString& id, const QString& text)
{
    if (QSourceItem* item = Source(id))
        item->SetStatus(text);
}

void QSourceList::SetSourceBattery(const QString& id, int level, bool charging)
{
    if (QSourceItem* item = Source(id))
        item->SetBattery(level, charging);
}

void QSourceList::SetSourceButton(const QString& id, QSourceItem::EButton button)
{
    if (QSourceItem* item = Source(id))
        item->SetButton(button);
}

// Needed for the background colour from the list's style sheet, as in the row.
void QSourceList::paintEvent(QPaintEvent*)
{
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}
