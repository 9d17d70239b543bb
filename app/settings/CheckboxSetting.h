#pragma once

// The microphone mute button of a camera's settings page, bound to the camera's mute control:
// checked (unmuted icon) while the camera reports 1, unchecked (muted icon) otherwise. Only a
// click writes to the camera; a state read from the camera is never sent back.

#include "settings/BaseControlSetting.h"

#include <memory>

class QPushButton;

namespace Ui {
class CheckboxSetting;
}

class CheckboxSetting : public WidgetControlSetting
{
    Q_OBJECT
public:
    CheckboxSetting(const ControlP& control, BaseControlSetting::IObserver* observer, QWidget* parent);
    ~CheckboxSetting() override;

    void OnControlUpdated() override;
    bool ApplyValue() override { return false; }

    QPushButton* Button() const;

public slots:
    void on_mute_toggled(bool checked);

private:
    void ReadState();

    std::unique_ptr<Ui::CheckboxSetting> m_ui;
};
