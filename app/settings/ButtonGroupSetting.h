#pragma once

// A camera control that takes one of a few values, as a row of exclusive push buttons. Pressing
// a button writes its value; a value read from the camera checks the nearest option. Every value
// the camera reports is passed on to the page, which shows and hides the controls that depend on it.

#include "settings/BaseControlSetting.h"

#include <QButtonGroup>

#include <memory>
#include <vector>

class QAbstractButton;

namespace Ui {
class ButtonGroupSetting;
}

class ButtonGroupSetting : public WidgetControlSetting
{
    Q_OBJECT
public:
    ButtonGroupSetting(const ControlP& control, BaseControlSetting::IObserver* observer, QWidget* parent);
    ~ButtonGroupSetting() override;

    // Appends one option; checks it when it is nearer to the held value than the selected one.
    void AddOption(const QString& text, const ICameraDevice::CValue& value, bool disabled);

    void OnControlUpdated() override;
    void NotifyObserver() override;
    bool ApplyValue() override;

    int Selected() const { return m_selected; }
    const ICameraDevice::CValue& HeldValue() const { return m_value; }
    QAbstractButton* Button(int id) const { return m_buttonGroup.button(id); }

signals:
    void OnValueSelect(ICameraDevice::CValue value);

public slots:
    // The user released option button `id`.
    void ButtonClicked(int id);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void Select(int id);

    std::unique_ptr<Ui::ButtonGroupSetting> m_ui;
    QButtonGroup m_buttonGroup;
    ICameraDevice::CValue m_value;
    std::vector<ICameraDevice::CValue> m_options;
    int m_selected = -1;
};
