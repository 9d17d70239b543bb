/*
 * Drives a camera's pan and tilt, which travel as one pair, from two sliders. The sliders work in
 * positions and the camera in its own units, and one mapper per axis converts between them. A
 * slider move updates its half of m_value and sends the whole pair; a camera update moves the
 * sliders that are not held and then replaces m_value. The constructor has to build the form, read
 * the camera's limits, make the mappers and place the sliders before it connects any slider
 * signal.
 */
#include "settings/PanTiltSetting.h"

#include "settings/FormFont.h"
#include "settings/SettingsSlider.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace Ui {

// The raw pointers own nothing: widgets and layouts hang below the form through Qt parents and are
// deleted with it, so destroying this struct frees only the pointers.
class PanTiltSetting
{
public:
    // One block of the form: a name with its (hidden) value above the slider and its range.
    struct Axis
    {
        QWidget* block;
        QVBoxLayout* blockLayout;
        QWidget* input_widget;
        QHBoxLayout* inputLayout;
        QLabel* name;
        QLabel* value;
        QWidget* slider_widget;
        QHBoxLayout* sliderLayout;
        QLabel* min;
        SettingsSlider* slider;
        QLabel* max;
    };

    QVBoxLayout* verticalLayout;
    Axis pan;
    Axis tilt;

    void setupUi(QWidget* form)
    {
        if (form->objectName().isEmpty())
            form->setObjectName(QString::fromUtf8("PanTiltSetting"));
        form->resize(276, 162);
        form->setMinimumSize(QSize(276, 162));
        // 16777215 is Qt's own widget maximum, so the width is free while the height stays within
        // 162 to 164. At 162, less the 8 between the blocks, each block gets 77.
        form->setMaximumSize(QSize(16777215, 164));
        form->setStyleSheet(QString::fromUtf8("PanTiltSetting\n{\nborder:none;\nbackground:none;\n}\nQWidget#"
                                              "pan,#tilt\n{\nborder:none;\nborder-"
                                              "radius:4px;\nbackground-color:#242527;\n}\nQLabel\n{\n\tcolor:"
                                              "#FFFFFF;\n}\nQLabel#pan_min,#pan_max,#"
                                              "tilt_min,#tilt_max\n{\n\tcolor:#AEAEB2;\n}\nQLabel#pan_value,#"
                                              "tilt_value\n{\npadding:8px;\nborder:"
                                              "none;\nbackground-color:#1C1C1E;\nborder-radius:2px;\n}"));
        // Has to exist before the SetupAxis calls, since each of them appends its block to it; the
        // order of those calls puts pan above tilt.
        verticalLayout = new QVBoxLayout(form);
        verticalLayout->setSpacing(8);
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
        verticalLayout->setContentsMargins(0, 0, 0, 0);
        SetupAxis(form, pan, "pan", "verticalLayout_2", "horizontalLayout_6", "horizontalLayout_5");
        SetupAxis(form, tilt, "tilt", "verticalLayout_3", "horizontalLayout_8", "horizontalLayout_7");
        retranslateUi(form);
        QMetaObject::connectSlotsByName(form);
    }

    void retranslateUi(QWidget* form)
    {
        form->setWindowTitle(QCoreApplication::translate("PanTiltSetting", "Form", nullptr));
        pan.name->setText(QCoreApplication::translate("PanTiltSetting", "Pan", nullptr));
        tilt.name->setText(QCoreApplication::translate("PanTiltSetting", "Tilt", nullptr));
        // Placeholder texts only: SetUpAxis hides these three labels, and later code rewrites just
        // the value label.
        for (Axis* axis : {&pan, &tilt}) {
            axis->value->setText(QCoreApplication::translate("PanTiltSetting", "2.0", nullptr));
            axis->min->setText(QCoreApplication::translate("PanTiltSetting", "-2.0", nullptr));
            axis->max->setText(QCoreApplication::translate("PanTiltSetting", "+2.0", nullptr));
        }
    }

private:
    // Builds one block: a row with name and value above a row with minimum, slider and maximum.
    // The prefix becomes the stem of the object names, and the form's style sheet selects by those
    // (#pan, #pan_min, #tilt_value), so a changed prefix would lose its colours without any error.
    void SetupAxis(QWidget* form, Axis& a, const QString& prefix, const char* blockLayout,
                   const char* inputLayout, const char* sliderLayout)
    {
        a.block = new QWidget(form);
        a.block->setObjectName(prefix);
        a.blockLayout = new QVBoxLayout(a.block);
        a.blockLayout->setSpacing(8);
        a.blockLayout->setObjectName(QString::fromUtf8(blockLayout));

        a.input_widget = new QWidget(a.block);
        a.input_widget->setObjectName(prefix + "_input_widget");
        a.input_widget->setMinimumSize(QSize(0, 25));
        a.input_widget->setMaximumSize(QSize(16777215, 25));
        a.inputLayout = new QHBoxLayout(a.input_widget);
        a.inputLayout->setSpacing(0);
        a.inputLayout->setObjectName(QString::fromUtf8(inputLayout));
        a.inputLayout->setContentsMargins(0, 0, 0, 0);
        a.name = new QLabel(a.input_widget);
        a.name->setObjectName(prefix + "_name");
        a.inputLayout->addWidget(a.name);
        // The expanding spacer takes the spare width, which keeps the name at the left edge and
        // the value at the right.
        a.inputLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        a.value = new QLabel(a.input_widget);
        a.value->setObjectName(prefix + "_value");
        a.value->setMinimumSize(QSize(42, 25));
        a.value->setMaximumSize(QSize(120, 25));
        a.value->setFont(FormFont(11, QFont::PreferAntialias));
        a.value->setAlignment(Qt::AlignCenter);
        a.inputLayout->addWidget(a.value);
        a.blockLayout->addWidget(a.input_widget);

        a.slider_widget = new QWidget(a.block);
        a.slider_widget->setObjectName(prefix + "_slider_widget");
        a.slider_widget->setMinimumSize(QSize(0, 20));
        a.slider_widget->setMaximumSize(QSize(16777215, 20));
        a.sliderLayout = new QHBoxLayout(a.slider_widget);
        a.sliderLayout->setSpacing(4);
        a.sliderLayout->setObjectName(QString::fromUtf8(sliderLayout));
        a.sliderLayout->setContentsMargins(0, 0, 0, 0);
        const QFont rangeFont = FormFont(11);
        a.min = new QLabel(a.slider_widget);
        a.min->setObjectName(prefix + "_min");
        a.min->setMinimumSize(QSize(20, 20));
        a.min->setMaximumSize(QSize(40, 20));
        a.min->setFont(rangeFont);
        a.min->setAlignment(Qt::AlignCenter);
        a.sliderLayout->addWidget(a.min);
        a.slider = new SettingsSlider(a.slider_widget);
        a.slider->setObjectName(prefix + "_slider");
        a.slider->setSizePolicy(QSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred));
        a.slider->setMinimumSize(QSize(180, 20));
        a.slider->setMaximumSize(QSize(16777215, 20));
        a.sliderLayout->addWidget(a.slider);
        a.max = new QLabel(a.slider_widget);
        a.max->setObjectName(prefix + "_max");
        a.max->setMinimumSize(QSize(20, 20));
        a.max->setMaximumSize(QSize(40, 20));
        a.max->setFont(rangeFont);
        a.max->setAlignment(Qt::AlignCenter);
        a.sliderLayout->addWidget(a.max);
        a.blockLayout->addWidget(a.slider_widget);

        verticalLayout->addWidget(a.block);
    }
};

} // namespace Ui

namespace {

// Slider range, step, default and position of one axis; its numbers stay hidden.
void SetUpAxis(Ui::PanTiltSetting::Axis& axis, const ValueMapperFixed<int, int>& mapper, int def, int current)
{
    // Everything handed to the slider is converted to a position first, never given in camera
    // units. The range goes in before the default and the current position, so that both are set
    // against the real range.
    axis.slider->setMinimum(mapper.ValueToPosition(mapper.Min()));
    axis.slider->setMaximum(mapper.ValueToPosition(mapper.Max()));
    axis.slider->setStep(1);
    axis.slider->setDefaultValue(mapper.ValueToPosition(def));
    axis.slider->setValue(mapper.ValueToPosition(current));
    // Hidden widgets take no room in a Qt layout, so the slider gets the full width of its row.
    axis.value->hide();
    axis.min->hide();
    axis.max->hide();
}

} // namespace

PanTiltSetting::PanTiltSetting(const ControlP& control, BaseControlSetting::IObserver* observer,
                               QWidget* parent, bool invert_tilt)
    : WidgetControlSetting(control, observer, parent), m_ui(std::make_unique<Ui::PanTiltSetting>())
{
    m_ui->setupUi(this);
    // A refused read leaves zeros: a range of no width, which the mappers map onto position 0.
    m_value = Read(ICameraDevice::IControl::GetCurrent);
    // Limits, step and default are read only here. OnControlUpdated asks just for the current pair
    // and the disabled mask, so the mappers keep this range for the widget's lifetime.
    const PanTiltControl min = Read(ICameraDevice::IControl::GetMin);
    const PanTiltControl max = Read(ICameraDevice::IControl::GetMax);
    const PanTiltControl step = Read(ICameraDevice::IControl::GetStep);
    const PanTiltControl def = Read(ICameraDevice::IControl::GetDefault);

    m_panMapper = std::make_unique<ValueMapperFixed<int, int>>(min.m_Pan, max.m_Pan, step.m_Pan, 0, 100, 1);
    // Swapping the two ends reverses the axis inside the mapper. With limits of -10 and 10 the
    // mapper is given 10 as its start and -10 as its end; since both directions of conversion go
    // through it, no other code has to know about the inversion.
    if (invert_tilt)
        m_tiltMapper =
            std::make_unique<ValueMapperFixed<int, int>>(max.m_Tilt, min.m_Tilt, step.m_Tilt, 0, 100, 1);
    else
        m_tiltMapper =
            std::make_unique<ValueMapperFixed<int, int>>(min.m_Tilt, max.m_Tilt, step.m_Tilt, 0, 100, 1);

    SetUpAxis(m_ui->pan, *m_panMapper, def.m_Pan, m_value.m_Pan);
    SetUpAxis(m_ui->tilt, *m_tiltMapper, def.m_Tilt, m_value.m_Tilt);

    // Connected only now, so that placing the sliders in SetUpAxis cannot reach Send and write the
    // camera's own position back while the page is being built.
    connect(m_ui->pan.slider, &SettingsSlider::valueChanged, this, &PanTiltSetting::onPanValueChanged);
    connect(m_ui->tilt.slider, &SettingsSlider::valueChanged, this, &PanTiltSetting::onTiltValueChanged);
    FollowAvailability();
}

void PanTiltSetting::FollowAvailability()
{
    // A network camera's digital crop marks pan and tilt as unavailable while it shows the whole
    // frame, where they have no room to move it; a control that keeps no options (a USB camera's
    // mechanical pan and tilt) always moves.
    std::uint32_t disabled = 0;
    const bool answered = m_control->Request(ICameraDevice::IControl::GetDisabledMask, &disabled, 4);
    // Any set bit disables the whole widget, both sliders together: a mask of 1 is enough.
    // ApplyValue relies on this enabled state.
    setEnabled(!answered || disabled == 0);
}

// Placed after the definition of Ui::PanTiltSetting, because unique_ptr needs the complete type to
// delete it.
PanTiltSetting::~PanTiltSetting() = default;

SettingsSlider* PanTiltSetting::PanSlider() const
{
    return m_ui->pan.slider;
}

SettingsSlider* PanTiltSetting::TiltSlider() const
{
    return m_ui->tilt.slider;
}

// Drops the success flag, so a refused read looks the same as a camera at zero. That suits the
// constructor; OnControlUpdated calls Request itself because it has to tell the two apart.
PanTiltControl PanTiltSetting::Read(int op) const
{
    PanTiltControl v;
    m_control->Request(op, &v, int(sizeof(v)));
    return v;
}

bool PanTiltSetting::Send()
{
    // Both axes go out even when one moved: with pan 30 and tilt -20 stored, moving pan to 40
    // sends 40 and -20. That is why m_value must hold a true value for the axis at rest. Request
    // gets a copy, so m_value stays as it is whatever happens to the buffer.
    PanTiltControl v = m_value;
    return m_control->Request(ICameraDevice::IControl::SetCurrent, &v, int(sizeof(v)));
}

void PanTiltSetting::onPanValueChanged(int val)
{
    // val is a slider position, so it is mapped back to camera units before it is stored; the tilt
    // half of m_value is left alone.
    m_value.m_Pan = m_panMapper->PositionToValue(val);
    m_ui->pan.value->setText(QString::asprintf("%d", m_panMapper->PositionToDisplay(val)));
    Send();
}

void PanTiltSetting::onTiltValueChanged(int val)
{
    // The same path as for pan; an inverted tilt needs nothing extra, as its mapper was built with
    // the ends swapped.
    m_value.m_Tilt = m_tiltMapper->PositionToValue(val);
    m_ui->tilt.value->setText(QString::asprintf("%d", m_tiltMapper->PositionToDisplay(val)));
    Send();
}

void PanTiltSetting::OnControlUpdated()
{
    // Comes before the read, so that the sliders are enabled or disabled correctly even when the
    // position read is refused and the method returns early.
    FollowAvailability();
    PanTiltControl current;
    // A refused read says nothing about the camera: keep what is shown and stored, rather than
    // send a zero axis with the next move of the other slider.
    if (!m_control->Request(ICameraDevice::IControl::GetCurrent, &current, int(sizeof(current))))
        return;
    // A held slider is left where the user has it, so an update arriving during a drag does not
    // pull the handle away. Each axis is checked by itself: while pan is held, tilt still follows
    // the camera.
    if (!m_ui->pan.slider->isPressed()) {
        m_ui->pan.slider->setValue(m_panMapper->ValueToPosition(current.m_Pan));
        m_ui->pan.value->setText(QString::asprintf("%d", m_panMapper->ValueToDisplay(current.m_Pan)));
    }
    if (!m_ui->tilt.slider->isPressed()) {
        m_ui->tilt.slider->setValue(m_tiltMapper->ValueToPosition(current.m_Tilt));
        m_ui->tilt.value->setText(QString::asprintf("%d", m_tiltMapper->ValueToDisplay(current.m_Tilt)));
    }
    // Taken for both axes, including one whose slider is held; the next move of that slider
    // overwrites its own half. Storing the camera's pair directly also avoids a round trip through
    // slider positions.
    m_value = current;
}

bool PanTiltSetting::ApplyValue()
{
    // While the axes are unavailable nothing is sent, m_value is untouched and the caller gets
    // false, the same answer as for a refused write.
    if (!isEnabled())
        return false;
    // Reads both axes from the sliders and not from m_value, so that the camera is sent what the
    // page shows.
    m_value.m_Pan = m_panMapper->PositionToValue(m_ui->pan.slider->value());
    m_value.m_Tilt = m_tiltMapper->PositionToValue(m_ui->tilt.slider->value());
    return Send();
}
