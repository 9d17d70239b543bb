#pragma once

// One slider row bound to a numeric camera control: T is the type the camera holds the value in,
// U the type it is shown in, and a value mapper converts among camera values, positions and
// displayed values. Values set from the camera never go back to it; a slider the user holds is
// not moved by a mere value update.

#include "base/utils_CWLogManager.h"
#include "settings/SettingsSlider.h"
#include "settings/SettingsTables.h"
#include "settings/SliderSetting.h"
#include "settings/SliderTexts.h"
#include "settings/ValueMapper.h"

#include <QBoxLayout>
#include <QDebug>
#include <QLabel>
#include <QLayout>

#include <memory>
#include <utility>
#include <vector>

template <class T, class U> class SliderWidget : public SliderSetting
{
    using Mapper = ValueMapperBase<T, U>;
    using TT = valuemap::Traits<T>;

public:
    static constexpr int c_Height = 77;
    static constexpr int c_HeightWithoutSlider = 49;

    SliderWidget(const ControlP& control, bool inverted, BaseControlSetting::IObserver* observer,
                 QWidget* parent, float scale)
        : SliderSetting(control, observer, parent), m_inverted(inverted)
    {
        const Readings r = Read();
        Init(std::make_unique<ValueMapperScale<T, U>>(r.min, r.max, r.step, scale), r);
    }

    SliderWidget(const ControlP& control, bool inverted, BaseControlSetting::IObserver* observer,
                 QWidget* parent, U displayMin, U displayMax, U displayStep)
        : SliderSetting(control, observer, parent), m_inverted(inverted)
    {
        const Readings r = Read();
        Init(std::make_unique<ValueMapperFixed<T, U>>(r.min, r.max, r.step, displayMin, displayMax,
                                                      displayStep),
             r);
    }

    // values must not be null; displayValues may be.
    SliderWidget(const ControlP& control, bool inverted, BaseControlSetting::IObserver* observer,
                 QWidget* parent, const std::vector<T>* values, const std::vector<U>* displayValues)
        : SliderSetting(control, observer, parent), m_inverted(inverted)
    {
        const Readings r = Read();
        Init(std::make_unique<ValueMapperList<T, U>>(
                 *values, displayValues ? *displayValues : std::vector<U>(), r.min, r.max, r.step),
             r);
    }

    // Shows a camera range: the end labels, the slider's range, and the slider row only when the
    // range has two different ends and a position to choose.
    void SetRange(T min, T max)
    {
        MinLabel()->setText(DisplayText(m_mapper->ValueToDisplay(min)));
        MaxLabel()->setText(DisplayText(m_mapper->ValueToDisplay(max)));
        Slider()->setMinimum(m_mapper->ValueToPosition(min));
        Slider()->setMaximum(m_mapper->ValueToPosition(max));
        const bool different = !valuemap::Equal(min, max) && m_mapper->HasPositions();
        SliderRow()->setVisible(different);
        MainLayout()->update();
        setFixedHeight(different ? c_Height : c_HeightWithoutSlider);
        Slider()->setTicksVisible(different);
    }

    void onValueChanged(int val) override
    {
        const QString text = DisplayText(m_mapper->PositionToDisplay(val));
        T value = m_mapper->PositionToValue(val);
        if (val < 0 || val > Slider()->maximum()) {
            const QByteArray line = QString("[Slider %4] is out of bounds %1 !>= %2 !<= %3")
                                        .arg(0)
                                        .arg(val)
                                        .arg(Slider()->maximum())
                                        .arg(TitleLabel()->text())
                                        .toUtf8();
            strnlog(logrec_info, line.constData(), static_cast<unsigned long>(line.size()));
        }
        ValueLabel()->setText(text);
        m_control->Request(ICameraDevice::IControl::SetCurrent, &value, int(sizeof(T)));
    }

    void OnControlUpdated() override
    {
        T min = ReadOne(ICameraDevice::IControl::GetMin);
        T max = ReadOne(ICameraDevice::IControl::GetMax);
        if (m_inverted)
            std::swap(min, max);
        const bool changed = !valuemap::Equal(min, m_mapper->Min()) || !valuemap::Equal(max, m_mapper->Max());
        if (changed) {
            const T def = ReadOne(ICameraDevice::IControl::GetDefault);
            qDebug() << "OnControlUpdated"
                     << ": CtrlRange changed [" << TT::Get(m_mapper->Min()) << ".."
                     << TT::Get(m_mapper->Max()) << "]->[" << TT::Get(min) << ".." << TT::Get(max) << "]";
            m_mapper->SetRange(min, max);
            SetRange(min, max);
            Slider()->setDefaultValue(m_mapper->ValueToPosition(Clamp(def, min, max)));
        } else if (Slider()->isPressed()) {
            return;
        }
        const T current = ReadOne(ICameraDevice::IControl::GetCurrent);
        if (!changed && valuemap::Equal(m_mapper->PositionToValue(Slider()->value()), current))
            return;
        Slider()->setValue(m_mapper->ValueToPosition(current));
        ValueLabel()->setText(DisplayText(m_mapper->ValueToDisplay(current)));
    }

    const Mapper& GetMapper() const { return *m_mapper; }
    bool IsInverted() const { return m_inverted; }
    void HideLabels()
    {
        MinLabel()->hide();
        MaxLabel()->hide();
        ValueLabel()->hide();
    }

private:
    struct Readings
    {
        T current, min, max, step, def;
    };

    // A refused read leaves zero.
    T ReadOne(int op) const
    {
        T v{};
        m_control->Request(op, &v, int(sizeof(T)));
        return v;
    }

    // The five values, with the ends exchanged for an inverted slider (every kind alike, as each
    // later update does).
    Readings Read() const
    {
        Readings r{ReadOne(ICameraDevice::IControl::GetCurrent), ReadOne(ICameraDevice::IControl::GetMin),
                   ReadOne(ICameraDevice::IControl::GetMax), ReadOne(ICameraDevice::IControl::GetStep),
                   ReadOne(ICameraDevice::IControl::GetDefault)};
        if (m_inverted)
            std::swap(r.min, r.max);
        return r;
    }

    void Init(std::unique_ptr<Mapper> mapper, const Readings& r)
    {
        m_mapper = std::move(mapper);
        SetRange(r.min, r.max);
        Slider()->setDefaultValue(m_mapper->ValueToPosition(Clamp(r.def, r.min, r.max)));
        Slider()->setValue(m_mapper->ValueToPosition(r.current));
        ValueLabel()->setText(DisplayText(m_mapper->ValueToDisplay(r.current)));
    }

    static T Clamp(T v, T a, T b)
    {
        const bool ordered = TT::Get(a) <= TT::Get(b);
        const T lo = ordered ? a : b, hi = ordered ? b : a;
        if (TT::Get(v) < TT::Get(lo))
            return lo;
        if (TT::Get(v) > TT::Get(hi))
            return hi;
        return v;
    }

    bool m_inverted;
    std::unique_ptr<Mapper> m_mapper;
};

// Builds the row of one configuration: the mapper kind follows the configuration (scale, else
// list, else fixed), the title is the configuration's, and the row joins the page's layout.
template <class T, class U>
SliderWidget<T, U>* CreateSliderWidget(QWidget* page, const SliderConfig& config,
                                       const std::shared_ptr<ICameraDevice::IControl>& control,
                                       BaseControlSetting::IObserver* observer, bool hideLabels)
{
    SliderWidget<T, U>* widget = nullptr;
    if (config.scale != 0.0) { // NaN included
        widget =
            new SliderWidget<T, U>(control, config.invert, observer, page, valuemap::Single(config.scale));
    } else if (config.values) {
        std::vector<T> values;
        for (std::size_t i = 0; i < config.values->size(); ++i)
            values.push_back(valuemap::Convert<T>((*config.values)[i]));
        std::vector<U> displayValues;
        if (config.display_values)
            for (std::size_t i = 0; i < config.display_values->size(); ++i)
                displayValues.push_back(valuemap::Convert<U>((*config.display_values)[i]));
        widget = new SliderWidget<T, U>(control, config.invert, observer, page, &values,
                                        config.display_values ? &displayValues : nullptr);
    } else {
        widget =
            new SliderWidget<T, U>(control, config.invert, observer, page, valuemap::Convert<U>(config.min),
                                   valuemap::Convert<U>(config.max), valuemap::Convert<U>(config.step));
    }
    widget->SetName(config.title);
    widget->SetControlId(control->Id());
    if (hideLabels)
        widget->HideLabels();
    if (page && page->layout())
        page->layout()->addWidget(widget);
    return widget;
}

// The row for a control, by the pair (the control's value type, the configuration's display
// type); null, with a debug line, for a pair that has none. Only the (Int16, Int16) row hides its
// numbers, when its title is one of g_SlidersWithoutValueLabels.
SliderSetting* AddNewSliderWidget(QWidget* page, const SliderConfig& config,
                                  const std::shared_ptr<ICameraDevice::IControl>& control,
                                  BaseControlSetting::IObserver* observer);
