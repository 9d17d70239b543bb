/*
 * Shows a battery charge as an icon with a percentage beside it. The constructor builds the child
 * widgets and passes a first charge through SetBattery, the same path that later updates take.
 * SetBattery asks the static IconFor for the resource, remembers it for Icon() and refreshes both
 * labels. IconFor needs no widget, so other indicators can choose their icon by the same
 * thresholds.
 */
#include "shell/widgets/QBatteryWidget.h"

#include "dialogs/QHiResLabel.h"
#include "shell/widgets/ShellResources.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>

namespace Ui {

// The form owns the widgets made here; this object just points to them, and the pointers are unset
// before setupUi.
class QBatteryWidget
{
public:
    QWidget* horizontalWidget;
    QHBoxLayout* horizontalLayout;
    QHiResLabel* battery_icon;
    QLabel* battery_status;

    void setupUi(QWidget* form)
    {
        if (form->objectName().isEmpty())
            form->setObjectName(QString::fromUtf8("QBatteryWidget"));
        form->resize(55, 30);
        form->setMinimumSize(QSize(55, 30));
        form->setMaximumSize(QSize(55, 30));
        form->setStyleSheet(QString::fromUtf8("QLabel#battery_status{ font-size:11px; }\n"
                                              "QLabel{ margin:0px; }"));
        horizontalWidget = new QWidget(form);
        horizontalWidget->setObjectName(QString::fromUtf8("horizontalWidget"));
        // Placed by hand because the form has no layout, so this size has to follow the form's 55
        // by 30.
        horizontalWidget->setGeometry(QRect(0, 0, 55, 30));
        horizontalWidget->setMinimumSize(QSize(55, 30));
        horizontalWidget->setMaximumSize(QSize(55, 30));
        horizontalLayout = new QHBoxLayout(horizontalWidget);
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        horizontalLayout->setContentsMargins(0, 0, 0, 0);
        battery_icon = new QHiResLabel(horizontalWidget);
        battery_icon->setObjectName(QString::fromUtf8("battery_icon"));
        battery_icon->setMinimumSize(QSize(16, 16));
        battery_icon->setMaximumSize(QSize(16, 16));
        battery_icon->setMargin(0);
        horizontalLayout->addWidget(battery_icon);
        battery_status = new QLabel(horizontalWidget);
        battery_status->setObjectName(QString::fromUtf8("battery_status"));
        battery_status->setMinimumSize(QSize(45, 16));
        battery_status->setMaximumSize(QSize(45, 16));
        horizontalLayout->addWidget(battery_status);
        form->setWindowTitle(QCoreApplication::translate("QBatteryWidget", "Form", nullptr));
        battery_status->setText(QCoreApplication::translate("QBatteryWidget", "TextLabel", nullptr));
        QMetaObject::connectSlotsByName(form);
    }
};

} // namespace Ui

QBatteryWidget::QBatteryWidget(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::QBatteryWidget>())
{
    InitShellResources();
    m_ui->setupUi(this);
    // Replaces the placeholder text from setupUi and gives m_icon a value, so Icon() is meaningful
    // from the start.
    SetBattery(100, false);
}

QBatteryWidget::~QBatteryWidget() = default;

// The order of the tests matters: a negative level or charging wins over the thresholds. The upper
// bounds are inclusive, so 6 is critical, 7 and 24 are low, 25 and 79 are mid, and 80 is high.
// There is no upper limit, so 150 is high as well.
QString QBatteryWidget::IconFor(int level, bool charging)
{
    const char* icon;
    if (level < 0 || charging)
        icon = ":/imgs/res/battery_charging.svg";
    else if (level <= 6)
        icon = ":/imgs/res/battery_critical.svg";
    else if (level <= 24)
        icon = ":/imgs/res/battery_low.svg";
    else if (level <= 79)
        icon = ":/imgs/res/battery_mid.svg";
    else
        icon = ":/imgs/res/battery_high.svg";
    return QString::fromLatin1(icon);
}

void QBatteryWidget::SetBattery(int level, bool charging)
{
    m_ui->battery_status->setStyleSheet(QStringLiteral("QLabel{color:rgba(255,255,255,0.5);}"));
    m_icon = IconFor(level, charging);
    m_ui->battery_icon->setIcon(m_icon, QIcon::Normal);
    // A negative level leaves the text empty beside the charging icon. The last percent sign has
    // no digit after it, so arg() keeps it: 7 becomes "7%". The level is not clamped.
    m_ui->battery_status->setText(level < 0 ? QString() : QStringLiteral("%1%").arg(level));
}
