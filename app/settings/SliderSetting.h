#pragma once

// The row around one painted slider bound to a camera control: a title and the value above the
// slider, the two ends of the range left and right of it, on a rounded dark background. The
// mapping between camera values and positions, and the camera traffic, are SliderWidget's.

#include "settings/BaseControlSetting.h"

#include <memory>

class QBoxLayout;
class QLabel;
class SettingsSlider;

namespace Ui {
class SliderSetting;
}

class SliderSetting : public WidgetControlSetting
{
    Q_OBJECT
public:
    SliderSetting(const ControlP& control, BaseControlSetting::IObserver* observer, QWidget* parent);
    ~SliderSetting() override;

    void SetName(const QString& name);
    // Writes the slider's position to the camera again; nothing while the row is disabled.
    bool ApplyValue() override;

public slots:
    // A position the user chose on the slider.
    virtual void onValueChanged(int val) = 0;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

    QLabel* TitleLabel() const;
    QLabel* ValueLabel() const;
    QLabel* MinLabel() const;
    QLabel* MaxLabel() const;
    QWidget* SliderRow() const;
    SettingsSlider* Slider() const;
    QBoxLayout* MainLayout() const;

private:
    std::unique_ptr<Ui::SliderSetting> m_ui;
};
