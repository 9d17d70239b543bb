#pragma once

// The pan-tilt control of the "PTZ" page: two painted sliders, "Pan" and "Tilt", over the one
// camera value that holds both axes. A move of either slider sends both axes together.

#include "discovery/ControlValues.h"
#include "settings/BaseControlSetting.h"
#include "settings/ValueMapper.h"

#include <memory>

class SettingsSlider;

namespace Ui {
class PanTiltSetting;
}

class PanTiltSetting : public WidgetControlSetting
{
    Q_OBJECT
public:
    // invert_tilt: slider position 0 is the camera's maximum tilt.
    PanTiltSetting(const ControlP& control, BaseControlSetting::IObserver* observer, QWidget* parent,
                   bool invert_tilt);
    ~PanTiltSetting() override;

    void OnControlUpdated() override;
    bool ApplyValue() override;

    const PanTiltControl& Value() const { return m_value; }
    SettingsSlider* PanSlider() const;
    SettingsSlider* TiltSlider() const;

public slots:
    void onPanValueChanged(int val);
    void onTiltValueChanged(int val);

private:
    PanTiltControl Read(int op) const;
    bool Send();
    // Enabled unless the camera marks every option of the control as unavailable.
    void FollowAvailability();

    std::unique_ptr<Ui::PanTiltSetting> m_ui;
    PanTiltControl m_value;
    std::unique_ptr<ValueMapperFixed<int, int>> m_panMapper;
    std::unique_ptr<ValueMapperFixed<int, int>> m_tiltMapper;
};
