/*
 * Builds the widgets of a slider row and links the slider to the camera-writing code of the
 * derived class. A position chosen by the user arrives as SettingsSlider's signal and goes to the
 * virtual onValueChanged; ApplyValue takes the same path without a signal. The derived class
 * reaches the labels, slider and layout through the protected accessors, which work only once the
 * constructor has run setupUi.
 */
#include "settings/SliderSetting.h"

#include "settings/FormFont.h"
#include "settings/SettingsSlider.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyleOption>
#include <QVBoxLayout>

namespace Ui {

// Plain pointers to the row's parts. The widgets belong to the form through Qt's parent chain, so
// destroying this struct deletes none of them.
class SliderSetting
{
public:
    QVBoxLayout* verticalLayout;
    QWidget* input_widget;
    QHBoxLayout* horizontalLayout;
    QLabel* name;
    QLabel* value;
    QWidget* slider_widget;
    QHBoxLayout* horizontalLayout_2;
    QLabel* min;
    SettingsSlider* slider;
    QLabel* max;

    // Leaves every pointer above set, so it must run before any of them is used, and once per
    // form.
    void setupUi(QWidget* form)
    {
        if (form->objectName().isEmpty())
            form->setObjectName(QString::fromUtf8("SliderSetting"));
        // The heights 77 and 49 differ by 28: the slider row's 20 plus the layout spacing of 8.
        // SliderWidget::SetRange switches between these two heights as it shows or hides that row.
        form->resize(276, 77);
        form->setMinimumSize(QSize(276, 49));
        form->setMaximumSize(QSize(16777215, 77));
        // The selectors match the class name and the object names "min", "max" and "value" set
        // below; renaming one of those objects would silently drop its colours.
        form->setStyleSheet(
            QString::fromUtf8("SliderSetting\n{\nborder:none;\nborder-radius:4px;\nbackground-color:#"
                              "242527;\n}\nQLabel\n{\n\tcolor:#FFFFFF;\n}\nQLabel#min,#max\n{\n\tcolor:#"
                              "AEAEB2;\n}\nQLabel#value\n{\npadding:8px;\nborder:none;\nbackground-"
                              "color:#1C1C1E;\nborder-radius:2px;\n}"));
        verticalLayout = new QVBoxLayout(form);
        verticalLayout->setSpacing(8);
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));

        input_widget = new QWidget(form);
        input_widget->setObjectName(QString::fromUtf8("input_widget"));
        input_widget->setMinimumSize(QSize(0, 25));
        input_widget->setMaximumSize(QSize(16777215, 25));
        horizontalLayout = new QHBoxLayout(input_widget);
        horizontalLayout->setSpacing(0);
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        horizontalLayout->setContentsMargins(0, 0, 0, 0);
        name = new QLabel(input_widget);
        name->setObjectName(QString::fromUtf8("name"));
        horizontalLayout->addWidget(name);
        // The expanding spacer takes up the spare width, keeping the title at one end and the
        // value at the other.
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        value = new QLabel(input_widget);
        value->setObjectName(QString::fromUtf8("value"));
        value->setMinimumSize(QSize(42, 25));
        value->setMaximumSize(QSize(120, 25));
        value->setFont(FormFont(11, QFont::PreferAntialias));
        value->setStyleSheet(QString());
        value->setAlignment(Qt::AlignCenter);
        horizontalLayout->addWidget(value);
        verticalLayout->addWidget(input_widget);

        slider_widget = new QWidget(form);
        slider_widget->setObjectName(QString::fromUtf8("slider_widget"));
        slider_widget->setMinimumSize(QSize(0, 20));
        slider_widget->setMaximumSize(QSize(16777215, 20));
        slider_widget->setStyleSheet(QString());
        horizontalLayout_2 = new QHBoxLayout(slider_widget);
        horizontalLayout_2->setSpacing(4);
        horizontalLayout_2->setObjectName(QString::fromUtf8("horizontalLayout_2"));
        horizontalLayout_2->setContentsMargins(0, 0, 0, 0);
        const QFont rangeFont = FormFont(11);
        min = new QLabel(slider_widget);
        min->setObjectName(QString::fromUtf8("min"));
        min->setMinimumSize(QSize(20, 20));
        min->setMaximumSize(QSize(55, 20));
        min->setFont(rangeFont);
        min->setAlignment(Qt::AlignCenter);
        horizontalLayout_2->addWidget(min);
        slider = new SettingsSlider(slider_widget);
        slider->setObjectName(QString::fromUtf8("slider"));
        QSizePolicy sliderPolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
        slider->setSizePolicy(sliderPolicy);
        slider->setMinimumSize(QSize(134, 20));
        slider->setMaximumSize(QSize(16777215, 20));
        // Stand-by figures until the derived class reads the camera's range and value. No signal
        // is connected yet, so nothing here can reach the camera.
        slider->setMinimum(-50);
        slider->setMaximum(50);
        slider->setValue(40);
        slider->setSliderPosition(40);
        slider->setTracking(true);
        slider->setOrientation(Qt::Horizontal);
        slider->setInvertedAppearance(false);
        slider->setInvertedControls(false);
        horizontalLayout_2->addWidget(slider);
        max = new QLabel(slider_widget);
        max->setObjectName(QString::fromUtf8("max"));
        max->setMinimumSize(QSize(20, 20));
        max->setMaximumSize(QSize(55, 20));
        max->setFont(rangeFont);
        max->setStyleSheet(QString());
        max->setAlignment(Qt::AlignCenter);
        horizontalLayout_2->addWidget(max);
        verticalLayout->addWidget(slider_widget);

        retranslateUi(form);
        QMetaObject::connectSlotsByName(form);
    }

    // These texts are replaced too: the constructor sets the title, and SliderWidget::Init sets
    // the value and both range labels.
    void retranslateUi(QWidget* form)
    {
        form->setWindowTitle(QCoreApplication::translate("SliderSetting", "Form", nullptr));
        name->setText(QCoreApplication::translate("SliderSetting", "Brightness", nullptr));
        value->setText(QCoreApplication::translate("SliderSetting", "2.0", nullptr));
        min->setText(QCoreApplication::translate("SliderSetting", "-2.0", nullptr));
        max->setText(QCoreApplication::translate("SliderSetting", "+2.0", nullptr));
    }
};

} // namespace Ui

SliderSetting::SliderSetting(const ControlP& control, BaseControlSetting::IObserver* observer,
                             QWidget* parent)
    : WidgetControlSetting(control, observer, parent), m_ui(std::make_unique<Ui::SliderSetting>())
{
    m_ui->setupUi(this);
    m_ui->name->setText(QString::fromStdString(control->Name()));
    QFont font = m_ui->value->font();
    font.setPixelSize(12);
    m_ui->value->setFont(font);
    // Naming SettingsSlider's own signal matters: the base class has one of the same name, which
    // keys and the wheel drive. The slot is virtual, so the call lands in the derived class, whose
    // mapper must exist by the time the user can move the slider.
    connect(m_ui->slider, &SettingsSlider::valueChanged, this, &SliderSetting::onValueChanged);
}

// Defined here because unique_ptr needs the complete Ui::SliderSetting to delete it, and the
// header only declares that type.
SliderSetting::~SliderSetting() = default;

// CreateSliderWidget uses this to put the configuration's title in place of the control's own
// name.
void SliderSetting::SetName(const QString& name)
{
    m_ui->name->setText(name);
}

// Calls the handler directly, so the value is sent even when the position has not changed. True
// means a write was attempted, not that the camera accepted it: the handler does not pass on the
// result of the request.
bool SliderSetting::ApplyValue()
{
    // Qt also sets this attribute when a parent is disabled, so a row on a disabled page sends
    // nothing.
    if (testAttribute(Qt::WA_Disabled))
        return false;
    onValueChanged(m_ui->slider->value());
    return true;
}

// A QWidget subclass does not paint its style sheet background by itself; without this primitive
// the dark rounded box would be missing.
void SliderSetting::paintEvent(QPaintEvent*)
{
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

void SliderSetting::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        // Only the colour is overridden, so the value label keeps the padding and background from
        // the form's style sheet. The range labels need no change, as they are this grey already.
        const QString colour =
            isEnabled() ? QStringLiteral("color:#FFFFFF;") : QStringLiteral("color:#AEAEB2;");
        m_ui->name->setStyleSheet(colour);
        m_ui->value->setStyleSheet(colour);
    }
}

QLabel* SliderSetting::TitleLabel() const
{
    return m_ui->name;
}
QLabel* SliderSetting::ValueLabel() const
{
    return m_ui->value;
}
QLabel* SliderSetting::MinLabel() const
{
    return m_ui->min;
}
QLabel* SliderSetting::MaxLabel() const
{
    return m_ui->max;
}
// The container of the slider and both range labels, so hiding it removes all three at once.
QWidget* SliderSetting::SliderRow() const
{
    return m_ui->slider_widget;
}
SettingsSlider* SliderSetting::Slider() const
{
    return m_ui->slider;
}
// The outer vertical layout, which SetRange updates after showing or hiding the slider row.
QBoxLayout* SliderSetting::MainLayout() const
{
    return m_ui->verticalLayout;
}
