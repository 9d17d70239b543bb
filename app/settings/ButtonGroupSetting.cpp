#include "settings/ButtonGroupSetting.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QStyleOption>

using CValue = ICameraDevice::CValue;

namespace Ui {

class ButtonGroupSetting
{
public:
    QHBoxLayout* horizontalLayout;

    void setupUi(QWidget* form)
    {
        if (form->objectName().isEmpty())
            form->setObjectName(QString::fromUtf8("ButtonGroupSetting"));
        form->resize(276, 40);
        form->setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred));
        form->setMinimumSize(QSize(276, 40));
        form->setMaximumSize(QSize(16777215, 40));
        form->setStyleSheet(QString());
        horizontalLayout = new QHBoxLayout(form);
        horizontalLayout->setSpacing(4);
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        horizontalLayout->setContentsMargins(4, 5, 4, 5);
        form->setWindowTitle(QCoreApplication::translate("ButtonGroupSetting", "Form", nullptr));
        QMetaObject::connectSlotsByName(form);
    }
};

} // namespace Ui

ButtonGroupSetting::ButtonGroupSetting(const ControlP& control, BaseControlSetting::IObserver* observer,
                                       QWidget* parent)
    : WidgetControlSetting(control, observer, parent), m_ui(std::make_unique<Ui::ButtonGroupSetting>()),
      m_value(control->Type())
{
    m_ui->setupUi(this);
    m_buttonGroup.setExclusive(true);
    connect(&m_buttonGroup, &QButtonGroup::idReleased, this, &ButtonGroupSetting::ButtonClicked);
    // Dark row, grey button text, the checked button white on blue; a disabled option's text is
    // darker, so that it does not look like one that can be chosen.
    setStyleSheet("QWidget{background-color:#161618;border-radius:4px;}QPushButton { "
                  "color:#8C8C8C;border-radius:4px;padding: 6px 12px 8px 12px;}QPushButton:disabled { "
                  "color:#48484A;}QPushButton:checked { "
                  "color:#ffffff;background-color:#007AFF;border-radius:4px;padding: 6px 12px 8px 12px;}");
    const bool read = ICameraDevice::GetControlValue(m_control, m_value);
    qDebug() << "ButtonGroupSetting"
             << "GetCurrent: " << (read ? "<OK>" : "<FAIL>")
             << ", cur_value=" << QString::fromStdString(CValue::ToString(m_value));
}

ButtonGroupSetting::~ButtonGroupSetting() = default;

void ButtonGroupSetting::AddOption(const QString& text, const CValue& value, bool disabled)
{
    auto* button = new QPushButton(text, this);
    button->setCheckable(true);
    const int n = int(m_options.size());
    m_options.push_back(value);
    // A tie keeps the earlier option.
    if (m_selected == -1 ||
        CValue::Distance(m_value, m_options[m_selected]) > CValue::Distance(m_value, value)) {
        m_selected = n;
        button->setChecked(true);
    }
    button->setEnabled(!disabled);
    m_ui->horizontalLayout->addWidget(button);
    m_buttonGroup.addButton(button, n);
}

void ButtonGroupSetting::ButtonClicked(int id)
{
    if (id < 0 || id >= int(m_options.size()))
        return;
    const CValue& option = m_options[id];
    if (CValue::Compare(m_value, option) == 0)
        return;
    const bool written = ICameraDevice::SetControlValue(m_control, option);
    // Whatever the outcome, show what the camera holds now.
    ICameraDevice::GetControlValue(m_control, m_value);
    if (written) {
        m_selected = id;
        if (m_pObserver)
            m_pObserver->OnControlValueChanged(m_controlId, m_value, true);
        return;
    }
    QAbstractButton* button = m_buttonGroup.button(id);
    qDebug() << "ButtonClicked"
             << "[" << (button ? button->text() : QString()) << "]"
             << " Unable set value " << QString::fromStdString(CValue::ToString(option))
             << "; cur_value=" << QString::fromStdString(CValue::ToString(m_value)) << " idx" << id << "("
             << m_selected << ")";
    Select(m_selected);
}

void ButtonGroupSetting::OnControlUpdated()
{
    CValue value(m_value.Type());
    ICameraDevice::GetControlValue(m_control, value);
    if (CValue::Compare(value, m_value) == 0)
        return;
    m_value = value;
    if (m_options.empty())
        return;
    // Only a strictly nearer option takes the selection; of equally near ones the earliest wins.
    int best = m_selected;
    double bestDistance = CValue::Distance(m_value, m_options[m_selected]);
    for (int i = 0; i < int(m_options.size()); ++i) {
        if (i == m_selected)
            continue;
        const double distance = CValue::Distance(m_value, m_options[i]);
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    if (best != m_selected)
        Select(best);
    // Every new value the camera reports goes to the page, also when the selection already shows
    // it: a network camera confirms a pressed option only after the press, and the rows that
    // depend on the mode follow the mode the camera holds.
    if (m_pObserver)
        m_pObserver->OnControlValueChanged(m_controlId, m_value, false);
}

void ButtonGroupSetting::NotifyObserver()
{
    if (m_pObserver)
        m_pObserver->OnControlValueChanged(m_controlId, m_value, false);
}

bool ButtonGroupSetting::ApplyValue()
{
    return ICameraDevice::SetControlValue(m_control, m_value);
}

void ButtonGroupSetting::Select(int id)
{
    m_selected = id;
    if (QAbstractButton* button = m_buttonGroup.button(id))
        button->setChecked(true);
}

void ButtonGroupSetting::paintEvent(QPaintEvent*)
{
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}
