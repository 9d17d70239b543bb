#include "FakeCameras.h"
#include "FakeMedia.h"
#include "settings/ButtonGroupSetting.h"
#include "settings/CameraSettingsWidget.h"
#include "settings/CheckboxSetting.h"
#include "settings/FixedRatioWidget.h"
#include "settings/PanTiltSetting.h"
#include "settings/QAudioMeter.h"
#include "settings/QOverlayControl.h"
#include "settings/QPreviewWidget.h"
#include "settings/SettingButton.h"
#include "settings/SettingsSlider.h"
#include "settings/SettingsTables.h"
#include "shell/widgets/DropDownMenu.h"
#include "shell/widgets/QBatteryWidget.h"
#include "support/widgets/WidgetTest.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTest>
#include <QTimer>

#include <optional>
#include <set>

using namespace settingstest;
using widgettest::Find;

namespace {

constexpr int c_WaitMs = 20000;

// Every page is built with fake camera and microphone catalogues.
struct PageTest : testing::Test
{
    PageTest()
        : cameras(std::make_shared<FakeCameraBackend>()), microphones(std::make_shared<FakeAudioBackend>()),
          cameraScope({cameras}), audioScope({microphones})
    {
        for (const char* name : {"Studio (Wireless)", "Desk Camera"}) {
            cameras->m_devices.emplace_back(name, name);
            microphones->m_devices.push_back({name, {}, PcmFormat(QAudioFormat::Float, 32, 2)});
        }
    }

    std::unique_ptr<CameraSettingsWidget> Page(const std::shared_ptr<FakeDevice>& device,
                                               bool wireless = true, int model = 2,
                                               bool previewActive = false)
    {
        auto page =
            std::make_unique<CameraSettingsWidget>(wireless ? "Studio" : "Desk Camera", "Title", wireless,
                                                   true, true, previewActive, model, device, nullptr);
        device->SetObserver(page.get());
        return page;
    }

    std::shared_ptr<FakeCameraBackend> cameras;
    std::shared_ptr<FakeAudioBackend> microphones;
    CameraCatalogueScope cameraScope;
    AudioCatalogueScope audioScope;
};

QStringList TabTitles(CameraSettingsWidget& page)
{
    QStringList titles;
    for (int id = 0; page.TabGroup()->button(id); ++id)
        titles << Find<QLabel>(page.TabGroup()->button(id), "name")->text();
    return titles;
}

QStringList AllTitlesBut(const QStringList& left)
{
    QStringList titles;
    for (const SettingsPage& p : g_SettingsPages)
        if (!left.contains(p.title))
            titles << p.title;
    return titles;
}

// The rows (option buttons and sliders) a page shows for these controls, in page order.
template <class T = BaseControlSetting> T* Widget(CameraSettingsWidget& page, ControlId id)
{
    return dynamic_cast<T*>(page.ControlWidgets().value(id, nullptr));
}

QWidget* AsWidget(BaseControlSetting* setting)
{
    return dynamic_cast<QWidget*>(setting);
}

} // namespace

// Pages a camera model lacks are left out once its firmware is known; titles count exactly.
TEST_F(PageTest, PagesAreLeftOutByModelAndFirmware)
{
    struct Case
    {
        const char* what;
        bool network;
        int model;
        std::optional<FirmwareVersionControl> firmware;
        QStringList leftOut;
    };
    const Case cases[] = {
        {"network model 1, 5.0.0", true, 1, FirmwareVersionControl{5, 0, 0}, {"PTZ", "HDR"}},
        {"network model 2, 5.0.0", true, 2, FirmwareVersionControl{5, 0, 0}, {}},
        {"network model 2, 4.9.9", true, 2, FirmwareVersionControl{4, 9, 9}, {"PTZ"}},
        {"network model 3, 4.9.9", true, 3, FirmwareVersionControl{4, 9, 9}, {}},
        {"network model 3, 5.0.0", true, 3, FirmwareVersionControl{5, 0, 0}, {}},
        {"USB model 1", false, 1, FirmwareVersionControl{1, 0, 0}, {"PTZ", "HDR"}},
        {"USB model 2", false, 2, FirmwareVersionControl{1, 0, 0}, {"PTZ", "HDR"}},
        {"USB model 2, firmware unreadable", false, 2, std::nullopt, {}},
        {"network model 1, firmware unreadable", true, 1, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto page = Page(MakeCamera(c.network, c.firmware), c.network, c.model);
        const QStringList titles = TabTitles(*page);
        EXPECT_EQ(titles, AllTitlesBut(c.leftOut));
        EXPECT_EQ(page->PageStack()->count(), titles.size());
    }

    struct Title
    {
        const char* title;
        int model;
        bool wireless;
        int major;
        bool leftOut;
    };
    const Title titles[] = {
        {"ptz", 1, false, 1, false}, {"Hdr", 1, false, 1, false}, {"PTZ", 3, false, 1, false},
        {"PTZ", 4, true, 5, false},  {"HDR", 0, true, 9, true},   {"PTZ", -1, false, 0, false},
    };
    for (const Title& t : titles)
        EXPECT_EQ(CameraSettingsWidget::PageLeftOut(t.title, t.model, t.wireless, t.major), t.leftOut)
            << t.title << " " << t.model;
}

// A version comparison: field by field (major < 5, minor < 6, patch < 10) 4.7.0 and 5.5.12 would
// count as new.
TEST_F(PageTest, TiltRunsTheOtherWayOnUsbCamerasOfModel4BeforeFirmware5_6_10)
{
    struct Case
    {
        int model;
        bool wireless;
        std::uint8_t major, minor, patch;
        bool inverted;
    };
    const Case cases[] = {
        {4, false, 4, 7, 0, true},   {4, false, 4, 10, 0, true},  {4, false, 5, 5, 12, true},
        {4, false, 5, 6, 9, true},   {4, false, 5, 6, 10, false}, {4, false, 5, 7, 0, false},
        {4, false, 6, 0, 0, false},  {4, true, 4, 0, 0, false},   {3, false, 4, 0, 0, false},
        {-1, false, 0, 0, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CameraSettingsWidget::InvertTilt(c.model, c.wireless, c.major, c.minor, c.patch),
                  c.inverted)
            << c.model << " " << int(c.major) << "." << int(c.minor) << "." << int(c.patch);

    // On the page: the tilt at its minimum stands at the slider's far end when inverted.
    for (const auto& [firmware, position] :
         {std::pair{FirmwareVersionControl{4, 7, 0}, 100}, std::pair{FirmwareVersionControl{5, 6, 10}, 0}}) {
        auto device = MakeCamera(false, firmware);
        ControlOf(*device, cid::PanTilt)->SetCurrentValue(PanTiltControl{0, -90000});
        auto page = Page(device, false, 4);
        auto* ptz = page->findChild<PanTiltSetting*>();
        ASSERT_NE(ptz, nullptr);
        EXPECT_EQ(ptz->TiltSlider()->value(), position);
    }
}

TEST_F(PageTest, APageGetsItsTabAndIndexAtItsFirstProvidedControl)
{
    auto device =
        MakeCamera(true, FirmwareVersionControl{5, 0, 0},
                   {cid::WhiteBalanceTemp, cid::Contrast, cid::Sharpness, cid::Sharpness_Normalized});
    auto page = Page(device);
    EXPECT_EQ(TabTitles(*page), (QStringList{"White Balance", "Contrast", "Sharpness", "Sharpness"}));
    EXPECT_EQ(page->PageStack()->count(), 4);
    // Each control's row lies on the page of its tab's index.
    const std::pair<ControlId, int> onPage[] = {
        {cid::WhiteBalanceTemp, 0}, {cid::Contrast, 1}, {cid::Sharpness, 2}, {cid::Sharpness_Normalized, 3}};
    for (const auto& [id, index] : onPage)
        EXPECT_EQ(AsWidget(Widget(*page, id))->parentWidget(), page->PageStack()->widget(index)) << id;
    EXPECT_TRUE(page->TabGroup()->button(0)->isChecked());
    EXPECT_EQ(page->PageStack()->currentIndex(), 0);
}

TEST_F(PageTest, NoControlsGiveNoTabsAndAMissingFirmwareIsLogged)
{
    LogCapture log;
    auto page = Page(MakeCamera(true, std::nullopt, {}));
    EXPECT_TRUE(TabTitles(*page).isEmpty());
    EXPECT_EQ(page->PageStack()->count(), 0);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CameraSettingsWidget: available controls: 0");
    EXPECT_EQ(lines[1], "FW VERSION NOT FOUND :(");

    // Without a device the page is its empty form.
    CameraSettingsWidget empty("Studio", "Title", true, true, true, true, 2, nullptr, nullptr);
    EXPECT_EQ(Find<QLabel>(&empty, "name")->text(), "No Camera");
    EXPECT_TRUE(TabTitles(empty).isEmpty());
    EXPECT_FALSE(empty.Preview()->Scene()->IsActive());
}

TEST_F(PageTest, LogsTheControlsAndTheFirmwareVersion)
{
    LogCapture log;
    auto page =
        Page(MakeCamera(true, FirmwareVersionControl{5, 1, 12}, {cid::Contrast, cid::FirmwareVersion}));
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"CameraSettingsWidget: available controls: 2", "\tContrast",
                                        "\tFirmwareVersion", "[initSettings] FW VERSION: 5.1.12"}));
}

TEST_F(PageTest, OptionMasksHideAndDisableOptionsOfOneByteValues)
{
    auto device =
        MakeCamera(true, FirmwareVersionControl{5, 0, 0},
                   {cid::AutoExposureMode, cid::Sharpness_Normalized, cid::HDR, cid::WhiteBalanceAuto});
    // Bit n stands for option value n - 1: Shutter (4) hidden, Manual (1) disabled.
    ControlOf(*device, cid::AutoExposureMode)->SetMasks(1u << 2, 1u << 5);
    // Options that are not one-byte values ignore the masks.
    ControlOf(*device, cid::Sharpness_Normalized)->SetMasks(0xFFFFFFFF, 0xFFFFFFFF);
    // A control typed otherwise than its options still gets every button.
    device->Add(std::make_shared<FakeControl>(cid::HDR, CValue::UInt16, FakeControl::Kind::Network));
    auto page = Page(device);

    auto* exposure = Widget<ButtonGroupSetting>(*page, cid::AutoExposureMode);
    ASSERT_NE(exposure, nullptr);
    EXPECT_EQ(widgettest::ButtonTexts(exposure), (QStringList{"Auto", "Manual"}));
    EXPECT_TRUE(widgettest::FindButton(exposure, "Auto")->isEnabled());
    EXPECT_FALSE(widgettest::FindButton(exposure, "Manual")->isEnabled());

    auto* sharpness = Widget<ButtonGroupSetting>(*page, cid::Sharpness_Normalized);
    EXPECT_EQ(widgettest::ButtonTexts(sharpness), (QStringList{"Low", "Medium", "High"}));
    for (QPushButton* b : sharpness->findChildren<QPushButton*>())
        EXPECT_TRUE(b->isEnabled());
    EXPECT_EQ(widgettest::ButtonTexts(Widget<ButtonGroupSetting>(*page, cid::HDR)),
              (QStringList{"Off", "On"}));
}

TEST_F(PageTest, AModeControlShowsOnlyItsDependentRows)
{
    struct Case
    {
        ControlId mode;
        std::uint8_t value;
        std::vector<std::pair<ControlId, bool>> shown;
    };
    const Case cases[] = {
        {cid::AutoExposureMode,
         8,
         {{cid::ExposureTimeAbs, false}, {cid::ISO, false}, {cid::ExposureCompensation, true}}},
        {cid::AutoExposureMode,
         4,
         {{cid::ExposureTimeAbs, true}, {cid::ISO, false}, {cid::ExposureCompensation, true}}},
        {cid::AutoExposureMode,
         1,
         {{cid::ExposureTimeAbs, true}, {cid::ISO, true}, {cid::ExposureCompensation, false}}},
        {cid::WhiteBalanceAuto, 0, {{cid::WhiteBalanceTemp, true}}},
        {cid::WhiteBalanceAuto, 1, {{cid::WhiteBalanceTemp, false}}},
        {cid::WhiteBalanceAuto, 2, {{cid::WhiteBalanceTemp, false}}},
        {cid::FocusAuto, 0, {{cid::FocusAbs, true}}},
        {cid::FocusAuto, 2, {{cid::FocusAbs, false}}},
    };
    auto device = MakeCamera(true, FirmwareVersionControl{5, 0, 0});
    auto page = Page(device);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " = " << int(c.value));
        // The camera reports the mode: the option row reports it to the page.
        auto mode = ControlOf(*device, c.mode);
        mode->SetCurrentValue(c.value);
        mode->Notify();
        for (const auto& [id, shown] : c.shown)
            EXPECT_EQ(!AsWidget(Widget(*page, id))->isHidden(), shown) << id;
    }
    // The same at the end of a build, from the values the camera holds.
    ControlOf(*device, cid::AutoExposureMode)->SetCurrentValue(std::uint8_t(4));
    page->OnControlsChanged();
    EXPECT_FALSE(AsWidget(Widget(*page, cid::ExposureTimeAbs))->isHidden());
    EXPECT_TRUE(AsWidget(Widget(*page, cid::ISO))->isHidden());
}

// A network camera takes a pressed mode some time after the press and then reports it. The rows
// that depend on a mode follow the mode the camera holds, whatever order the presses, the
// camera's reports and the page's rebuilds come in.
TEST_F(PageTest, DependentRowsFollowTheModeTheCameraReportsThroughClicksAndRebuilds)
{
    enum class Do
    {
        Press,   // the user presses an option of the mode row
        Confirm, // the camera takes the pressed value and reports it
        Rebuild, // the page is built anew from the camera's controls
    };
    struct Step
    {
        Do what;
        ControlId mode;
        QString option;            // pressed, or checked afterwards (empty: not looked at)
        std::set<ControlId> shown; // the mode's dependent rows shown afterwards
    };
    const std::set<ControlId> shutterRows{cid::ExposureTimeAbs, cid::ExposureCompensation};
    const std::set<ControlId> autoRows{cid::ExposureCompensation};
    const std::set<ControlId> manualRows{cid::ExposureTimeAbs, cid::ISO};
    const Step steps[] = {
        {Do::Rebuild, cid::AutoExposureMode, "Shutter", shutterRows},
        {Do::Press, cid::AutoExposureMode, "Auto", shutterRows},
        {Do::Confirm, cid::AutoExposureMode, "Auto", autoRows},
        {Do::Press, cid::AutoExposureMode, "Manual", autoRows},
        {Do::Confirm, cid::AutoExposureMode, "Manual", manualRows},
        {Do::Rebuild, cid::AutoExposureMode, "Manual", manualRows},
        {Do::Press, cid::AutoExposureMode, "Auto", manualRows},
        // Rebuilt before the camera took it: the camera's mode, checked and with its rows.
        {Do::Rebuild, cid::AutoExposureMode, "Manual", manualRows},
        {Do::Confirm, cid::AutoExposureMode, "Auto", autoRows},
        {Do::Rebuild, cid::AutoExposureMode, "Auto", autoRows},
        {Do::Press, cid::AutoExposureMode, "Shutter", autoRows},
        {Do::Press, cid::AutoExposureMode, "Manual", autoRows},
        {Do::Confirm, cid::AutoExposureMode, "Manual", manualRows},
        {Do::Rebuild, cid::WhiteBalanceAuto, "Auto", {}},
        {Do::Press, cid::WhiteBalanceAuto, "Manual", {}},
        {Do::Confirm, cid::WhiteBalanceAuto, "Manual", {cid::WhiteBalanceTemp}},
        {Do::Press, cid::WhiteBalanceAuto, "Auto", {cid::WhiteBalanceTemp}},
        {Do::Confirm, cid::WhiteBalanceAuto, "Auto", {}},
        {Do::Press, cid::WhiteBalanceAuto, "Manual", {}},
        {Do::Rebuild, cid::WhiteBalanceAuto, "Auto", {}},
        {Do::Confirm, cid::WhiteBalanceAuto, "Manual", {cid::WhiteBalanceTemp}},
        {Do::Rebuild, cid::WhiteBalanceAuto, "Manual", {cid::WhiteBalanceTemp}},
    };
    auto device = MakeCamera(true, FirmwareVersionControl{5, 0, 0});
    for (ControlId id : {cid::AutoExposureMode, cid::WhiteBalanceAuto})
        ControlOf(*device, id)->DeferWrites(true);
    ControlOf(*device, cid::AutoExposureMode)->SetCurrentValue(std::uint8_t(4));
    // In automatic white balance the camera's preset says nothing of a temperature; in manual it
    // holds the colour temperature it measured when it was switched.
    auto temperature = ControlOf(*device, cid::WhiteBalanceTemp);
    ControlOf(*device, cid::WhiteBalanceAuto)->SetCurrentValue(std::uint8_t(1));
    temperature->SetCurrentValue(std::uint16_t(2500));
    auto page = Page(device);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));

    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "step " << ++n);
        auto mode = ControlOf(*device, step.mode);
        if (step.what == Do::Rebuild) {
            page->OnControlsChanged();
        } else if (step.what == Do::Confirm) {
            if (step.mode == cid::WhiteBalanceAuto)
                temperature->SetCurrentValue(std::uint16_t(step.option == "Manual" ? 5600 : 2500));
            ASSERT_TRUE(mode->ConfirmWrite());
        }
        auto* row = Widget<ButtonGroupSetting>(*page, step.mode);
        ASSERT_NE(row, nullptr);
        QAbstractButton* option = nullptr;
        for (QAbstractButton* button : row->findChildren<QAbstractButton*>())
            if (button->text() == step.option)
                option = button;
        ASSERT_NE(option, nullptr);
        if (step.what == Do::Press)
            QTest::mouseClick(option, Qt::LeftButton);
        EXPECT_TRUE(option->isChecked());
        for (const auto& dependent : g_ControlDependencies.at(step.mode)) {
            EXPECT_EQ(!AsWidget(Widget(*page, ControlId(dependent.first)))->isHidden(),
                      step.shown.count(ControlId(dependent.first)) != 0)
                << dependent.first;
        }
        if (step.shown.count(cid::WhiteBalanceTemp)) {
            EXPECT_EQ(Find<QLabel>(AsWidget(Widget(*page, cid::WhiteBalanceTemp)), "value")->text(), "5600");
        }
    }
}

// A row hidden by its mode is not polled when its page comes up.
TEST_F(PageTest, AHiddenDependentRowDoesNotPollWhenItsPageIsShown)
{
    auto device = MakeCamera(false, FirmwareVersionControl{1, 0, 0},
                             {cid::AutoExposureMode, cid::ExposureTimeAbs, cid::ExposureCompensation});
    auto page = Page(device, false);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    auto hidden = ControlOf(*device, cid::ExposureTimeAbs);
    auto shown = ControlOf(*device, cid::ExposureCompensation);
    const int before = hidden->RefreshCount();
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown->RefreshCount() >= 3; }, c_WaitMs));
    EXPECT_EQ(hidden->RefreshCount(), before);
    EXPECT_FALSE(Widget(*page, cid::ExposureTimeAbs)->IsPolling());
}

TEST_F(PageTest, ARebuildReplacesEveryWidgetAndObserverAndSelectsTheFirstTab)
{
    auto device = MakeCamera(true, FirmwareVersionControl{5, 0, 0});
    auto page = Page(device);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    QTest::mouseClick(page->TabGroup()->button(2), Qt::LeftButton);
    EXPECT_EQ(page->PageStack()->currentIndex(), 2);
    EXPECT_EQ(page->Preview()->ActivePage(), -1);
    const int pages = page->PageStack()->count();

    // Nothing changed: no rebuild.
    BaseControlSetting* contrast = Widget(*page, cid::Contrast);
    page->RefreshControls();
    EXPECT_EQ(device->UpdateCount(), 1);
    EXPECT_EQ(Widget(*page, cid::Contrast), contrast);

    // The camera dropped its lens controls and the focus point, and its contrast is a new control.
    ICameraDevice::Controls next = device->GetControls();
    for (ControlId id : {cid::FocusAuto, cid::FocusAbs, cid::Aperture, cid::OpticalZoom, cid::TapToFocus})
        next.erase(id);
    auto newContrast = MakeControl(cid::Contrast, true);
    next[cid::Contrast] = newContrast;
    auto oldContrast = ControlOf(*device, cid::Contrast);
    auto oldFocus = ControlOf(*device, cid::FocusAuto);
    device->StageControls(next);
    page->RefreshControls();

    EXPECT_EQ(TabTitles(*page), AllTitlesBut({"Lens Control"}));
    EXPECT_EQ(page->PageStack()->count(), pages);
    EXPECT_TRUE(page->TabGroup()->button(0)->isChecked());
    EXPECT_EQ(page->PageStack()->currentIndex(), 0);
    EXPECT_EQ(oldContrast->Observer(), nullptr);
    EXPECT_EQ(oldFocus->Observer(), nullptr);
    EXPECT_EQ(newContrast->Observer(), static_cast<IControl::IObserver*>(Widget(*page, cid::Contrast)));
    for (auto it = page->ControlWidgets().begin(); it != page->ControlWidgets().end(); ++it)
        EXPECT_EQ(device->GetControl(it.key())->Observer(), static_cast<IControl::IObserver*>(it.value()))
            << it.key();
    EXPECT_EQ(page->Preview()->Overlay(0), nullptr);

    // The focus point comes back: after the rebuild its page is the first and its overlay active.
    device->Add(MakeControl(cid::TapToFocus, true));
    page->OnControlsChanged();
    EXPECT_EQ(TabTitles(*page).value(0), "Lens Control");
    EXPECT_EQ(page->Preview()->ActivePage(), 0);
    EXPECT_EQ(page->Preview()->cursor().shape(), Qt::BlankCursor);
    // A tab without overlay hides it and shows the pointer.
    page->ButtonClicked(1, false);
    EXPECT_EQ(page->Preview()->ActivePage(), 0);
    page->ButtonClicked(1, true);
    EXPECT_EQ(page->PageStack()->currentIndex(), 1);
    EXPECT_EQ(page->Preview()->ActivePage(), -1);
    EXPECT_EQ(page->Preview()->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(PageTest, TheMuteButtonStaysBoundToTheCamerasMuteControl)
{
    auto device = MakeCamera(true, FirmwareVersionControl{5, 0, 0}, {cid::Contrast, cid::Mute});
    auto page = Page(device);
    CheckboxSetting* box = page->MuteBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->parentWidget(), Find(page.get(), "mute"));
    page->OnControlsChanged();
    EXPECT_EQ(page->MuteBox(), box);

    // Dropped and added again: the new control, the same place.
    auto old = ControlOf(*device, cid::Mute);
    device->Remove(cid::Mute);
    page->OnControlsChanged();
    EXPECT_EQ(page->MuteBox()->GetControl(), old);
    auto renewed = MakeControl(cid::Mute, true);
    renewed->SetCurrentValue(std::uint8_t(0));
    device->Add(renewed);
    page->OnControlsChanged();
    ASSERT_NE(page->MuteBox(), nullptr);
    EXPECT_EQ(page->MuteBox()->GetControl(), renewed);
    EXPECT_EQ(old->Observer(), nullptr);
    EXPECT_FALSE(page->MuteBox()->Button()->isChecked());
    EXPECT_EQ(Find(page.get(), "mute")->findChildren<CheckboxSetting*>().size(), 1);

    // A USB camera's page has a box, but never shows it.
    auto usb = Page(MakeCamera(false, FirmwareVersionControl{1, 0, 0}, {cid::Mute}), false);
    usb->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(usb.get()));
    EXPECT_NE(usb->MuteBox(), nullptr);
    EXPECT_FALSE(usb->MuteBox()->isVisible());
}

TEST_F(PageTest, TheLayoutKeepsThePictureAt16To9InWhatTheHeaderAndSettingsLeave)
{
    struct Case
    {
        QSize page;
        QSize frame;
    };
    const Case cases[] = {
        {{462, 600}, {430, 241}}, // width-limited
        {{462, 900}, {430, 241}},
        {{800, 700}, {620, 349}}, // height-limited: the height fills, the width is 16/9 of it
        {{300, 300}, {0, 0}},     // no room at all
    };
    auto page = Page(MakeCamera(true, FirmwareVersionControl{5, 0, 0}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page.width());
        page->SetPageSize(c.page);
        page->UpdateLayout();
        EXPECT_EQ(Find(page.get(), "video_frame")->size(), c.frame);
        EXPECT_EQ(Find(page.get(), "preview")->size(), QSize(c.page.width(), 14 + c.frame.height()));
        EXPECT_EQ(Find(page.get(), "header")->size(), QSize(c.page.width(), 52));
        EXPECT_EQ(Find(page.get(), "settings")->width(), c.page.width());
    }

    // Laid out in a window of that size, the picture fills its frame.
    page->resize(462, 600);
    page->SetPageSize(QSize(462, 600));
    page->show();
    page->UpdateLayout();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    QApplication::processEvents();
    EXPECT_EQ(page->Preview()->size(), QSize(430, 241));
    EXPECT_NEAR(page->Preview()->Scale().x(), 430 / 1920.0, 1e-9);

    // With the preview off only the widths follow the page.
    QTest::mouseClick(Find<QPushButton>(page.get(), "preview_visibility"), Qt::LeftButton);
    EXPECT_FALSE(Find(page.get(), "preview")->isVisible());
    page->SetPageSize(QSize(700, 800));
    page->UpdateLayout();
    EXPECT_EQ(Find(page.get(), "video_frame")->size(), QSize(430, 241));
    EXPECT_EQ(Find(page.get(), "settings")->width(), 700);
}

TEST_F(PageTest, PreviewAndMeterRunWhileTheWindowIsShownAndTheButtonIsOn)
{
    auto page = Page(MakeCamera(true, FirmwareVersionControl{5, 0, 0}));
    QPreviewScene* scene = page->Preview()->Scene();
    QAudioMeter* meter = page->Meter();
    // The network camera's virtual devices.
    ASSERT_TRUE(LookupsSettled());
    ASSERT_EQ(cameras->m_opened.size(), 1u);
    EXPECT_EQ(cameras->m_opened[0].first, "Studio (Wireless)");
    EXPECT_FALSE(scene->IsActive());
    EXPECT_FALSE(meter->IsActive());

    page->SetPreviewActive(true);
    EXPECT_TRUE(scene->IsActive());
    EXPECT_TRUE(meter->IsActive());
    ASSERT_TRUE(LookupsSettled());
    ASSERT_EQ(microphones->m_created.size(), 1u);
    EXPECT_EQ(microphones->m_created[0].first, "Studio (Wireless)");
    EXPECT_EQ(cameras->m_opened[0].second->starts, 1);

    auto* button = Find<QPushButton>(page.get(), "preview_visibility");
    button->setChecked(false); // the page is not shown: off either way
    EXPECT_FALSE(scene->IsActive());
    EXPECT_FALSE(meter->IsActive());
    page->SetPreviewActive(true);
    EXPECT_FALSE(scene->IsActive());

    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    button->setChecked(true);
    EXPECT_TRUE(scene->IsActive());
    EXPECT_TRUE(meter->IsActive());
    page->SetPreviewActive(false);
    EXPECT_FALSE(scene->IsActive());
    EXPECT_FALSE(meter->IsActive());

    // A USB camera's own devices, opened by its plain name.
    auto usb = Page(MakeCamera(false, FirmwareVersionControl{1, 0, 0}), false, 2, true);
    ASSERT_TRUE(LookupsSettled());
    ASSERT_EQ(cameras->m_opened.size(), 2u);
    EXPECT_EQ(cameras->m_opened[1].first, "Desk Camera");
    EXPECT_TRUE(usb->Meter()->IsActive());
    EXPECT_EQ(microphones->m_created.back().first, "Desk Camera");
}

// Listing the devices can take long (a tenth of a second in a release build, many seconds under
// a thread checker): the page is built and shown, and the main thread goes on turning, while the
// preview's and the meter's listings wait; their devices open once the listings come back.
TEST_F(PageTest, DeviceListingsNeverHoldTheMainThread)
{
    cameras->m_gate.Close();
    microphones->m_gate.Close();
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(10);

    auto device = MakeCamera(true, FirmwareVersionControl{5, 0, 0});
    auto page = Page(device, true, 2, true);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    // The lookups run one after the other: first the camera's, then the microphone's.
    for (ListingGate* gate : {&cameras->m_gate, &microphones->m_gate}) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return gate->Waiting() == 1; }, c_WaitMs));
        const int before = ticks;
        EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= before + 5; }, c_WaitMs));
        EXPECT_FALSE(page->Meter()->HasInput());
        // The user goes on using the page meanwhile.
        QTest::mouseClick(page->TabGroup()->button(2), Qt::LeftButton);
        EXPECT_EQ(page->PageStack()->currentIndex(), 2);
        QTest::mouseClick(page->TabGroup()->button(0), Qt::LeftButton);
        gate->Open();
    }
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return page->Preview()->Scene()->HasCamera() && page->Meter()->HasInput(); }, c_WaitMs));
    EXPECT_EQ(cameras->m_opened.at(0).second->starts, 1);
    EXPECT_TRUE(microphones->m_created.at(0).second->running);
    EXPECT_FALSE(cameras->m_gate.TimedOut());
    EXPECT_FALSE(microphones->m_gate.TimedOut());
}

// A page that goes before its listings come back is left alone by them.
TEST_F(PageTest, ListingsThatComeBackAfterThePageWentDoNothing)
{
    cameras->m_gate.Close();
    microphones->m_gate.Close();
    auto device = MakeCamera(true, FirmwareVersionControl{5, 0, 0});
    auto page = Page(device, true, 2, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cameras->m_gate.Waiting() == 1; }, c_WaitMs));
    page.reset();
    cameras->m_gate.Open();
    microphones->m_gate.Open();
    ASSERT_TRUE(LookupsSettled());
    EXPECT_TRUE(cameras->m_opened.empty());
    EXPECT_TRUE(microphones->m_created.empty());
}

TEST_F(PageTest, HeaderShowsTitleStateConnectionLineAndBattery)
{
    auto page = Page(MakeCamera(true, FirmwareVersionControl{5, 0, 0}));
    auto* item = Find<MultilineDropDownItem>(page.get(), "camera_name");
    EXPECT_EQ(Find<QLabel>(item, "name")->text(), "Title");
    EXPECT_EQ(item->State(), 7);
    page->SetConnectionInfo("192.168.1.24");
    EXPECT_EQ(Find<QLabel>(item, "connection_info")->text(), "192.168.1.24");
    page->SetBattery(20, false);
    auto* battery = Find<QBatteryWidget>(page.get(), "battery_widget");
    EXPECT_EQ(battery->Icon(), ":/imgs/res/battery_low.svg");
    EXPECT_EQ(Find<QLabel>(battery, "battery_status")->text(), "20%");
}

// Disposing of a page whose focus overlay is selected frees everything once (AddressSanitizer
// checks), and leaves no control or device pointing at it.
TEST_F(PageTest, DisposingAPageWithAnActiveOverlayLeavesNothingBehind)
{
    auto device = MakeCamera(true, FirmwareVersionControl{5, 0, 0});
    QPointer<CameraSettingsWidget> page = Page(device, true, 2, true).release();
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.data()));
    ASSERT_TRUE(LookupsSettled());
    ASSERT_EQ(page->Preview()->ActivePage(), 0);
    QTest::mouseMove(page->Preview()->viewport(), QPoint(40, 40));
    page->Dispose();
    widgettest::FlushDeferredDeletes();
    EXPECT_TRUE(page.isNull());
    EXPECT_EQ(device->Observer(), nullptr);
    for (const auto& entry : device->GetControls())
        EXPECT_EQ(entry.second->Observer(), nullptr) << entry.first;
    EXPECT_FALSE(cameras->m_opened[0].second->alive);
    EXPECT_FALSE(microphones->m_created[0].second->alive);
}

// A stored side of 0 gives no ratio instead of a division by it.
TEST(QAspectRatioWidget, AnswersFromAUsableStoredSizeOnly)
{
    struct Case
    {
        int width, height;
        bool has;
        int heightFor320, widthFor90;
    };
    const Case cases[] = {
        {-1, -1, false, -1, -1}, {16, 9, true, 180, 160}, {0, 5, false, -1, 0},
        {5, 0, true, 0, -1},     {0, 0, false, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        QAspectRatioWidget w(c.width, c.height);
        EXPECT_EQ(w.hasHeightForWidth(), c.has);
        EXPECT_EQ(w.heightForWidth(320), c.heightFor320);
        EXPECT_EQ(w.widthForHeight(90), c.widthFor90);
    }
    QAspectRatioWidget unset;
    EXPECT_FALSE(unset.hasHeightForWidth());
}

// The form was made for a narrower font than this platform's: a title drawn wider (here "White
// Balance") widens every tab alike and the column with them, and the page keeps its width.
TEST_F(PageTest, EveryTabShowsItsWholeTitleWithinTheColumn)
{
    auto page = Page(MakeCamera(true, FirmwareVersionControl{5, 0, 0}));
    page->SetPageSize(QSize(462, 600));
    page->resize(462, 600);
    page->UpdateLayout();
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    auto* column = Find<QScrollArea>(page.get(), "scrollArea");
    const int width = page->TabGroup()->button(0)->width();
    EXPECT_GE(width, 128);
    for (int id = 0; page->TabGroup()->button(id); ++id) {
        QAbstractButton* tab = page->TabGroup()->button(id);
        auto* title = Find<QLabel>(tab, "name");
        SCOPED_TRACE(title->text().toStdString());
        EXPECT_GE(title->width(), title->fontMetrics().horizontalAdvance(title->text()));
        EXPECT_EQ(tab->width(), width);
        EXPECT_LE(tab->geometry().right(), column->viewport()->width() - 1);
    }
    EXPECT_GE(column->width(), 152);
    EXPECT_LE(column->width() + Find(page.get(), "stackedWidget")->minimumWidth(), 462);

    // The column is shorter than its twelve tabs at the page's least height: it scrolls, and
    // every tab can be brought into view whole.
    QWidget* viewport = column->viewport();
    for (int id = 0; page->TabGroup()->button(id); ++id) {
        QAbstractButton* tab = page->TabGroup()->button(id);
        column->ensureWidgetVisible(tab, 0, 0);
        QApplication::processEvents();
        const QRect shown(tab->mapTo(viewport, QPoint(0, 0)), tab->size());
        EXPECT_TRUE(viewport->rect().contains(shown)) << id;
    }
}
