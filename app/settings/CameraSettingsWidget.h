#pragma once

// The settings page of one camera, network or USB: a header with the camera's name, state,
// connection line, battery, microphone level and mute button; the preview toggle and the live
// preview; and a column of tabs beside the stack of settings pages that the settings tables build
// from the camera's controls. Main thread only.

#include "discovery/ICameraDevice.h"
#include "settings/BaseControlSetting.h"

#include <QButtonGroup>
#include <QMap>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <cstdint>
#include <memory>

class CheckboxSetting;
class QAudioMeter;
class QPreviewWidget;
class QStackedLayout;
class SettingButton;
struct PageControl;

namespace Ui {
class CameraSettingsWidget;
}

class CameraSettingsWidget : public QWidget,
                             public ICameraDevice::IObserver,
                             public BaseControlSetting::IObserver
{
    Q_OBJECT
public:
    // name: the camera's name as its virtual devices (network cameras, with " (Wireless)"
    // appended) and the system's camera device (USB cameras) know it; title: the header's text;
    // model: the camera model, used only to leave out pages the model lacks.
    CameraSettingsWidget(const QString& name, const QString& title, bool wireless, bool connected,
                         bool active, bool previewActive, int model, std::shared_ptr<ICameraDevice> device,
                         QWidget* parent);
    ~CameraSettingsWidget() override;

    // Builds the pages again when the camera's list of controls changed.
    void RefreshControls();
    // The main window's visibility: preview and meter run while it is visible and the preview
    // button is on.
    void SetPreviewActive(bool visible);
    void SetBattery(int level, bool charging);
    void SetConnectionInfo(const QString& text);
    void SetPageSize(const QSize& size) { m_pageSize = size; }
    // Fits header, preview and settings area to the page size, the picture at 16:9.
    void UpdateLayout();
    void Dispose() { deleteLater(); }

    void OnControlsChanged() override;
    void OnControlValueChanged(int controlId, const ICameraDevice::CValue& value, bool userAction) override;

    // Whether a page of that title is left out for a camera model whose firmware has that major
    // version; model -1 (firmware unknown) keeps every page.
    static bool PageLeftOut(const QString& title, int model, bool wireless, int major);
    // Whether the tilt axis of the pan-tilt control runs the other way: USB cameras of model 4
    // with firmware before 5.6.10.
    static bool InvertTilt(int model, bool wireless, std::uint8_t major, std::uint8_t minor,
                           std::uint8_t patch);

    QPreviewWidget* Preview() const;
    QAudioMeter* Meter() const;
    QButtonGroup* TabGroup() { return &m_tabGroup; }
    QStackedLayout* PageStack() const { return m_pageStack; }
    const QMap<int, BaseControlSetting*>& ControlWidgets() const { return m_controlWidgets; }
    CheckboxSetting* MuteBox() const;

public slots:
    void PreviewVisibilityChanged(bool enable);
    void ButtonClicked(int id, bool clicked);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void initSettings(const ICameraDevice::Controls& controls);
    void ClearPages();
    void AddControlWidget(int pageIndex, QWidget* page, const PageControl& entry,
                          const std::shared_ptr<ICameraDevice::IControl>& control, bool invertTilt);
    void AddButtonGroup(QWidget* page, const std::shared_ptr<ICameraDevice::IControl>& control);
    void FitTabColumn();
    void SetMediaActive(bool on);

    std::unique_ptr<Ui::CameraSettingsWidget> m_ui;
    int m_model;
    bool m_wireless = false;
    std::shared_ptr<ICameraDevice> m_device;
    QSize m_pageSize;
    QButtonGroup m_tabGroup;
    QStackedLayout* m_pageStack = nullptr;
    QStackedLayout* m_muteLayout = nullptr;
    QPointer<CheckboxSetting> m_mute;
    QMap<int, int> m_pageIndexes;
    QMap<int, SettingButton*> m_tabButtons;
    QMap<int, BaseControlSetting*> m_controlWidgets;
};
