// Writes PNGs of the settings widgets in their states, for a person to look at:
//   settings_screenshots <folder>
// Runs on the offscreen platform unless another is chosen.

#include "FakeCamera.h"
#include "settings/ButtonGroupSetting.h"
#include "settings/CheckboxSetting.h"
#include "settings/PanTiltSetting.h"
#include "settings/SettingButton.h"
#include "settings/SettingsTables.h"
#include "settings/SliderWidget.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QLabel>
#include <QVBoxLayout>

#include <cstdio>

using namespace settingstest;

namespace {

// The page's background and tab styles, as the settings page sets them.
const char* const c_PageStyle =
    "QWidget#page { background: #1c1c1e; }"
    "SettingButton { border:none;background:none;}"
    "SettingButton:pressed { border-radius:4px; border-style: solid; background: #242527}"
    "SettingButton:checked { border-radius:4px; border-style: solid; background: #242527}";

// Holds a shared reference to the controls used in the pictures until the program ends, so a
// control outlives its page whatever kind of pointer a widget keeps to it.
std::vector<std::shared_ptr<FakeControl>> g_controls;

// Takes current, min, max and default in that order and fixes the step at V{1}, whereas
// FakeControl::Make expects the step before the default. V must have the size ValueSize gives for
// the type, because Request copies that many bytes out of the stored value: uint8_t for UInt8,
// unsigned short for UInt16.
template <class V>
std::shared_ptr<FakeControl> Control(ControlId id, int32_t type, V current, V min, V max, V def,
                                     FakeControl::Kind kind = FakeControl::Kind::Network)
{
    auto c = FakeControl::Make<V>(id, type, current, min, max, V{1}, def, kind);
    g_controls.push_back(c);
    return c;
}

// The width is fixed and the height left open, so that adjustSize in Save can fit the page to its
// rows. The page has no parent; Save deletes it.
QWidget* Page(int width)
{
    auto* page = new QWidget;
    // The page style's background rule selects by this name, so a different name here would leave
    // the page without its background.
    page->setObjectName("page");
    page->setAttribute(Qt::WA_StyledBackground);
    page->setStyleSheet(c_PageStyle);
    page->setFixedWidth(width);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    layout->setAlignment(Qt::AlignTop);
    return page;
}

void Caption(QWidget* page, const QString& text)
{
    auto* label = new QLabel(text, page);
    label->setStyleSheet("color:#8C8C8C;");
    page->layout()->addWidget(label);
}

// The numbers in disabled are positions in the config's option list, not option values: {2}
// disables the third option whatever value it carries. The control's id must have a button group
// config, since the result of the lookup is dereferenced at once.
ButtonGroupSetting* Options(QWidget* page, const std::shared_ptr<FakeControl>& control,
                            std::set<int> disabled)
{
    auto* row = new ButtonGroupSetting(control, nullptr, page);
    row->SetControlId(control->Id());
    const ButtonGroupConfig* config = FindButtonGroupConfig(control->Id());
    for (std::size_t i = 0; i < config->options.size(); ++i)
        row->AddOption(config->options[i].text, config->options[i].value, disabled.count(int(i)) != 0);
    page->layout()->addWidget(row);
    return row;
}

// The config is looked up by type as well as id, because one id can carry different types:
// contrast is UInt16 on a USB camera and Double on a network one. The pair must have a config. The
// row is returned so that the caller can change its state before the picture is taken.
SliderSetting* SliderRow(QWidget* page, const std::shared_ptr<FakeControl>& control)
{
    return AddNewSliderWidget(page, *FindSliderConfig(control->Id(), control->Type()), control, nullptr);
}

// Takes ownership of the page: it and its rows are gone on return, whether or not the picture was
// written, so the caller must finish with them first.
bool Save(QWidget* page, const QDir& folder, const char* name)
{
    page->adjustSize();
    page->show();
    // Lets the events queued by show, such as layout and polishing, run before the page is
    // grabbed.
    QApplication::processEvents();
    const QString path = folder.filePath(name);
    // QPixmap chooses the file format from the name's suffix, so the names passed in have to end
    // in .png.
    const bool ok = page->grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    delete page;
    return ok;
}

} // namespace

// Exits with 2 for a wrong number of arguments, 1 when the folder can't be made or a picture can't
// be saved, and 0 when the three pictures are written.
int main(int argc, char** argv)
{
    // Has to come before the QApplication, whose constructor loads the platform plugin. A value
    // already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication removes the arguments it recognises, such as -platform, from argc and argv. The
    // count is therefore checked after this line and not before.
    QApplication app(argc, argv);
    // A desktop's usual text size, as the application will use it (the offscreen platform's own
    // default is 17 pixels).
    QFont font = QApplication::font();
    font.setPixelSize(13);
    QApplication::setFont(font);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    QDir folder(QString::fromLocal8Bit(argv[1]));
    // Creates the folder itself with its missing parents, and also succeeds when it already
    // exists.
    if (!folder.mkpath("."))
        return 1;
    // Results are gathered with &=, which doesn't short-circuit, so one failed picture doesn't
    // keep the later ones from being written.
    bool ok = true;

    QWidget* options = Page(308);
    Caption(options, "Exposure: Shutter, Manual disabled");
    // The numbers read current 4, minimum 0, maximum 8, default 8.
    Options(options, Control<uint8_t>(cid::AutoExposureMode, CValue::UInt8, 4, 0, 8, 8), {2});
    Caption(options, "Focus mode: Auto");
    Options(options, Control<uint8_t>(cid::FocusAuto, CValue::UInt8, 1, 0, 2, 1), {});
    Caption(options, "Anti-flicker: 60Hz");
    Options(options, Control<unsigned short>(cid::AntiFlicker, CValue::UInt16, 2, 0, 3, 0), {});
    Caption(options, "Mute: unmuted, muted");
    // The page's own layout is vertical, so the two boxes need a holder with a horizontal layout
    // to stand side by side.
    auto* mutes = new QWidget(options);
    auto* muteLayout = new QHBoxLayout(mutes);
    muteLayout->setAlignment(Qt::AlignLeft);
    // Going by the caption's order, 1 is unmuted and 0 is muted, the reverse of what the control's
    // name suggests.
    muteLayout->addWidget(
        new CheckboxSetting(Control<uint8_t>(cid::Mute, CValue::UInt8, 1, 0, 1, 1), nullptr, mutes));
    muteLayout->addWidget(
        new CheckboxSetting(Control<uint8_t>(cid::Mute, CValue::UInt8, 0, 0, 1, 1), nullptr, mutes));
    options->layout()->addWidget(mutes);
    ok &= Save(options, folder, "option_rows.png");

    QWidget* tabs = Page(152);
    tabs->layout()->setSpacing(0);
    auto* group = new QButtonGroup(tabs);
    for (int i = 0; i < g_SettingsPages.size(); ++i) {
        auto* tab = new SettingButton(g_SettingsPages[i].title, g_SettingsPages[i].icon, tabs);
        tabs->layout()->addWidget(tab);
        // The button's id is its index in the page table, which is how the tab to check is found
        // below.
        group->addButton(tab, i);
    }
    // A QButtonGroup is exclusive by default, so one tab shows as checked. The index needs at
    // least three entries in the page table.
    group->button(2)->setChecked(true);
    ok &= Save(tabs, folder, "tab_column.png");

    QWidget* sliders = Page(308);
    Caption(sliders, "Scale: contrast 4.0, default 5.0");
    // The captioned numbers are a tenth of the raw ones: 40 reads as 4.0 and the default 50 as
    // 5.0.
    SliderRow(sliders,
              Control<unsigned short>(cid::Contrast, CValue::UInt16, 40, 0, 100, 50, FakeControl::Kind::Usb));
    Caption(sliders, "Scale: brightness -1.5, default 0.0");
    SliderRow(sliders, Control<double>(cid::Brightness, CValue::Double, -1.5, -2.0, 2.0, 0.0));
    Caption(sliders, "Disabled");
    SliderRow(sliders, Control<double>(cid::Saturation, CValue::Double, 1.0, -2.0, 2.0, 0.0))
        ->setEnabled(false);
    Caption(sliders, "Fixed: temperature 5600 K");
    SliderRow(sliders,
              Control<unsigned short>(cid::WhiteBalanceTemp, CValue::UInt16, 5600, 2500, 7500, 6500));
    Caption(sliders, "List: shutter 1/500, inverted");
    // The caption makes one unit 1/10000 s, since 20/10000 is 1/500. The range 1 to 400 then runs
    // from 1/10000 to 1/25 s, with a default of 1/100.
    SliderRow(sliders, Control<shutter>(cid::ExposureTimeAbs, CValue::Shutter, shutter{20}, shutter{1},
                                        shutter{400}, shutter{100}));
    Caption(sliders, "List with display values: ISO 800");
    // The value is a number from 0 to 11, not the sensitivity itself: 3 is what the caption calls
    // ISO 800.
    SliderRow(sliders, Control<unsigned short>(cid::ISO, CValue::UInt16, 3, 0, 11, 0));
    Caption(sliders, "Aperture and optical zoom");
    SliderRow(sliders, Control<aperture>(cid::Aperture, CValue::Aperture, aperture{2.8f}, aperture{1.4f},
                                         aperture{16.0f}, aperture{2.8f}));
    SliderRow(sliders, Control<zoom>(cid::OpticalZoom, CValue::Zoom, zoom{35.0f}, zoom{24.0f}, zoom{70.0f},
                                     zoom{24.0f}));
    Caption(sliders, "Range without width: no slider");
    // Minimum and maximum are both 30, so the range has a width of 0 and leaves nothing to slide
    // over.
    SliderRow(sliders, Control<unsigned short>(cid::FocusAbs, CValue::UInt16, 30, 30, 30, 30));
    Caption(sliders, "Digital zoom: no numbers");
    SliderRow(sliders, Control<short>(cid::Zoom, CValue::Int16, 25, 0, 100, 0));
    Caption(sliders, "Pan-tilt");
    // Built without the Control helper, whose step of V{1} doesn't suit a pair of axes. With a
    // step of 3600 on both, the current value lies 10 steps from zero on the first axis and -5 on
    // the second, within limits of 50 and 25 steps either way.
    auto panTilt = std::make_shared<FakeControl>(cid::PanTilt, CValue::PanTilt, FakeControl::Kind::Network);
    panTilt->SetAll(PanTiltControl{36000, -18000}, PanTiltControl{-180000, -90000},
                    PanTiltControl{180000, 90000}, PanTiltControl{3600, 3600}, PanTiltControl{0, 0});
    // The helper would have done this; without it the control isn't kept alive by the list.
    g_controls.push_back(panTilt);
    sliders->layout()->addWidget(new PanTiltSetting(panTilt, nullptr, sliders, false));
    ok &= Save(sliders, folder, "slider_states.png");

    return ok ? 0 : 1;
}
