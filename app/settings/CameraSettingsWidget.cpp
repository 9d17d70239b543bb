/*
 * Assembles the page for one camera: a header, a video preview, and a column of tabs beside a
 * stack of control pages. The constructor builds the form and, given a device, calls initSettings,
 * which turns the device's controls into tabs, pages and control widgets. ClearPages undoes that
 * work, so a changed control list is handled by ClearPages followed by initSettings, in that
 * order. One number ties the parts together: a tab's id in the button group is also its page's
 * place in the stack and its overlay's page index. Control widgets report back through
 * OnControlValueChanged, which finds the dependent widgets in m_controlWidgets and shows or hides
 * them.
 */
#include "settings/CameraSettingsWidget.h"

#include "base/FmtTxt.h"
#include "settings/ButtonGroupSetting.h"
#include "settings/CheckboxSetting.h"
#include "settings/PanTiltSetting.h"
#include "settings/QAudioMeter.h"
#include "settings/QPreviewWidget.h"
#include "settings/SettingButton.h"
#include "settings/SettingsResources.h"
#include "settings/SettingsTables.h"
#include "settings/SliderWidget.h"
#include "shell/widgets/DropDownMenu.h"
#include "shell/widgets/QBatteryWidget.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QStackedLayout>
#include <QStyleOption>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

using CValue = ICameraDevice::CValue;
using IControl = ICameraDevice::IControl;

namespace {
// The tab column's width in the form, for tabs of 128.
constexpr int c_TabColumnWidth = 152;
} // namespace

namespace Ui {

// Holds plain pointers into the widget tree and owns none of them: Qt's parent links delete the
// widgets together with the form. The pointers have no value until setupUi has run.
class CameraSettingsWidget
{
public:
    QVBoxLayout* verticalLayout;
    QWidget* header;
    QHBoxLayout* horizontalLayout_2;
    ::MultilineDropDownItem* camera_name;
    ::QBatteryWidget* battery_widget;
    QAudioMeter* audio_meter_widget;
    // A bare container, like stackedWidget below; the page's constructor gives each of them a
    // QStackedLayout.
    QWidget* mute;
    QPushButton* preview_visibility;
    QWidget* preview;
    QHBoxLayout* horizontalLayout_3;
    QWidget* video_frame;
    QHBoxLayout* horizontalLayout_31;
    QPreviewWidget* video_frame_actual;
    QWidget* settings;
    QHBoxLayout* horizontalLayout_4;
    QScrollArea* scrollArea;
    QWidget* buttons;
    // The numbering does not follow the nesting: verticalLayout_4 lies inside the scroll area and
    // supplies the margins, verticalLayout_3 inside it receives the tabs, and verticalLayout_2 is
    // the column to the right that holds the page stack.
    QVBoxLayout* verticalLayout_4;
    QVBoxLayout* verticalLayout_3;
    QVBoxLayout* verticalLayout_2;
    QWidget* stackedWidget;

    void setupUi(QWidget* form)
    {
        if (form->objectName().isEmpty())
            form->setObjectName(QString::fromUtf8("CameraSettingsWidget"));
        form->resize(462, 600);
        form->setMinimumSize(QSize(462, 600));
        form->setMaximumSize(QSize(16777215, 16777215));
        // The '#' selectors match object names, here and in the scroll area's own sheet, so
        // renaming an object below without its selector drops its styling. A disabled scroll bar
        // handle is transparent, which hides the handle when there is nothing to scroll.
        form->setStyleSheet(QString::fromUtf8(
            "QWidget#centralwidget { background: #1c1c1e; }\n"
            "QGraphicsView#video_frame_actual { background:black; border-radius:4px; }\n"
            "QPushButton#preview_visibility { border-radius:4px; border-style: none; background:none; }\n"
            "QPushButton::pressed#preview_visibility { border-radius:4px; border-style: none; "
            "background:#161618; }\n"
            "QWidget#settings { border-style: solid; border-color: #2c2c2c; border-width: 1px 0px 0px 0px; "
            "}\n"
            "QScrollBar:vertical { background-color: transparent; width: 8px; padding-right:2px; "
            "padding-top:2px; "
            "padding-bottom:2px; }\n"
            "QScrollBar::handle:vertical {background-color:rgba(127,127,127,0.5) ; "
            "border-radius:3px;;subcontrol-origin: content;}\n"
            "QScrollBar::handle:vertical:disabled {background-color:transparent ; "
            "border-radius:3px;;subcontrol-origin: content;}\n"
            "QScrollBar::add-line:vertical {border: none; background:none;}\n"
            "QScrollBar::sub-line:vertical {border: none; background:none;}"));
        verticalLayout = new QVBoxLayout(form);
        verticalLayout->setSpacing(0);
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
        verticalLayout->setSizeConstraint(QLayout::SetMinimumSize);
        verticalLayout->setContentsMargins(0, 0, 0, 0);

        header = new QWidget(form);
        header->setObjectName(QString::fromUtf8("header"));
        header->setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed));
        header->setMinimumSize(QSize(0, 52));
        header->setMaximumSize(QSize(16777215, 52));
        horizontalLayout_2 = new QHBoxLayout(header);
        horizontalLayout_2->setSpacing(8);
        horizontalLayout_2->setObjectName(QString::fromUtf8("horizontalLayout_2"));
        horizontalLayout_2->setSizeConstraint(QLayout::SetMinimumSize);
        horizontalLayout_2->setContentsMargins(12, 10, 16, 10);
        camera_name = new ::MultilineDropDownItem(header);
        camera_name->setObjectName(QString::fromUtf8("camera_name"));
        camera_name->setMinimumSize(QSize(150, 0));
        camera_name->setMaximumSize(QSize(150, 16777215));
        horizontalLayout_2->addWidget(camera_name);
        // The expanding spacer keeps the camera name at the left edge and pushes the battery,
        // meter, mute and preview items to the right.
        horizontalLayout_2->addItem(
            new QSpacerItem(20, 20, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));
        battery_widget = new ::QBatteryWidget(header);
        battery_widget->setObjectName(QString::fromUtf8("battery_widget"));
        horizontalLayout_2->addWidget(battery_widget);
        audio_meter_widget = new QAudioMeter(header);
        audio_meter_widget->setObjectName(QString::fromUtf8("audio_meter_widget"));
        horizontalLayout_2->addWidget(audio_meter_widget);
        mute = new QWidget(header);
        mute->setObjectName(QString::fromUtf8("mute"));
        mute->setSizePolicy(QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed));
        mute->setMinimumSize(QSize(24, 24));
        mute->setMaximumSize(QSize(24, 24));
        horizontalLayout_2->addWidget(mute);
        preview_visibility = new QPushButton(header);
        preview_visibility->setObjectName(QString::fromUtf8("preview_visibility"));
        preview_visibility->setSizePolicy(QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed));
        preview_visibility->setMinimumSize(QSize(24, 24));
        preview_visibility->setMaximumSize(QSize(24, 24));
        preview_visibility->setLayoutDirection(Qt::LeftToRight);
        preview_visibility->setStyleSheet(QString());
        // The icon follows the checked state by itself: QIcon::On is drawn while the button is
        // checked, QIcon::Off otherwise.
        QIcon icon;
        icon.addFile(QString::fromUtf8(":/imgs/res/preview_on.svg"), QSize(), QIcon::Normal, QIcon::On);
        icon.addFile(QString::fromUtf8(":/imgs/res/preview_off.svg"), QSize(), QIcon::Normal, QIcon::Off);
        preview_visibility->setIcon(icon);
        preview_visibility->setIconSize(QSize(14, 14));
        preview_visibility->setCheckable(true);
        // Nothing is connected to toggled yet, so this sets the state without running
        // PreviewVisibilityChanged; the constructor applies the state itself later.
        preview_visibility->setChecked(true);
        horizontalLayout_2->addWidget(preview_visibility);
        verticalLayout->addWidget(header);

        preview = new QWidget(form);
        preview->setObjectName(QString::fromUtf8("preview"));
        preview->setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred));
        // The height is the 243 of the smallest frame plus the 14-pixel bottom margin set below.
        preview->setMinimumSize(QSize(462, 257));
        preview->setMaximumSize(QSize(16777215, 16777215));
        preview->setSizeIncrement(QSize(0, 0));
        preview->setBaseSize(QSize(0, 0));
        horizontalLayout_3 = new QHBoxLayout(preview);
        horizontalLayout_3->setSpacing(0);
        horizontalLayout_3->setObjectName(QString::fromUtf8("horizontalLayout_3"));
        horizontalLayout_3->setSizeConstraint(QLayout::SetMinimumSize);
        horizontalLayout_3->setContentsMargins(16, 0, 16, 14);
        video_frame = new QWidget(preview);
        video_frame->setObjectName(QString::fromUtf8("video_frame"));
        video_frame->setEnabled(true);
        // 432 x 243 is exactly 16:9, the shape UpdateLayout keeps when it sizes the frame to the
        // page.
        video_frame->setMinimumSize(QSize(432, 243));
        video_frame->setAutoFillBackground(false);
        video_frame->setStyleSheet(QString());
        horizontalLayout_31 = new QHBoxLayout(video_frame);
        horizontalLayout_31->setObjectName(QString::fromUtf8("horizontalLayout_31"));
        horizontalLayout_31->setContentsMargins(0, 0, 0, 0);
        video_frame_actual = new QPreviewWidget(video_frame);
        video_frame_actual->setObjectName(QString::fromUtf8("video_frame_actual"));
        horizontalLayout_31->addWidget(video_frame_actual);
        horizontalLayout_3->addWidget(video_frame);
        verticalLayout->addWidget(preview);

        settings = new QWidget(form);
        settings->setObjectName(QString::fromUtf8("settings"));
        settings->setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum));
        // UpdateLayout reads this minimum back as the height it must leave free under the preview,
        // so raising it makes the video frame smaller on low pages.
        settings->setMinimumSize(QSize(0, 285));
        settings->setStyleSheet(QString());
        horizontalLayout_4 = new QHBoxLayout(settings);
        horizontalLayout_4->setSpacing(0);
        horizontalLayout_4->setObjectName(QString::fromUtf8("horizontalLayout_4"));
        horizontalLayout_4->setContentsMargins(0, 0, 0, 0);
        scrollArea = new QScrollArea(settings);
        scrollArea->setObjectName(QString::fromUtf8("scrollArea"));
        scrollArea->setSizePolicy(QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred));
        scrollArea->setMinimumSize(QSize(c_TabColumnWidth, 0));
        scrollArea->setMaximumSize(QSize(c_TabColumnWidth, 16777215));
        scrollArea->setStyleSheet(QString::fromUtf8(
            "QScrollArea{ border-style: solid; border-color: #2c2c2c; border-width: 1px 1px 0px "
            "0px;background: #1c1c1e;}\n"
            "QWidget#buttons{ background: #1c1c1e;}\n"
            "SettingButton { border:none;background:none;}\n"
            "SettingButton:pressed { border-radius:4px; border-style: solid; background: #242527}\n"
            "SettingButton:checked { border-radius:4px; border-style: solid; background: #242527}"));
        scrollArea->setFrameShape(QFrame::NoFrame);
        scrollArea->setFrameShadow(QFrame::Plain);
        scrollArea->setLineWidth(0);
        // Always shown, so that the room beside the tabs stays the same however many there are;
        // FitTabColumn counts on the bar's 8 pixels.
        scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scrollArea->setWidgetResizable(true);
        scrollArea->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
        // Created without a parent because setWidget below hands it to the scroll area, which then
        // owns it. As the area is widget-resizable, the geometry given here is only a starting
        // size.
        buttons = new QWidget();
        buttons->setObjectName(QString::fromUtf8("buttons"));
        buttons->setGeometry(QRect(0, 0, 142, 283));
        buttons->setStyleSheet(QString());
        verticalLayout_4 = new QVBoxLayout(buttons);
        verticalLayout_4->setSpacing(0);
        verticalLayout_4->setObjectName(QString::fromUtf8("verticalLayout_4"));
        // The left margin depends on the platform style, which is why FitTabColumn reads it from
        // the layout instead of assuming a number.
        const int styleLeft = buttons->style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, buttons);
        verticalLayout_4->setContentsMargins(styleLeft, 16, 0, 16);
        verticalLayout_3 = new QVBoxLayout();
        verticalLayout_3->setSpacing(0);
        verticalLayout_3->setObjectName(QString::fromUtf8("verticalLayout_3"));
        verticalLayout_4->addLayout(verticalLayout_3);
        scrollArea->setWidget(buttons);
        horizontalLayout_4->addWidget(scrollArea);
        verticalLayout_2 = new QVBoxLayout();
        verticalLayout_2->setSpacing(0);
        verticalLayout_2->setObjectName(QString::fromUtf8("verticalLayout_2"));
        verticalLayout_2->setSizeConstraint(QLayout::SetMinimumSize);
        stackedWidget = new QWidget(settings);
        stackedWidget->setObjectName(QString::fromUtf8("stackedWidget"));
        stackedWidget->setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum));
        stackedWidget->setMinimumSize(QSize(308, 0));
        stackedWidget->setMaximumSize(QSize(16777215, 16777215));
        verticalLayout_2->addWidget(stackedWidget);
        verticalLayout_2->addItem(new QSpacerItem(20, 250, QSizePolicy::Minimum, QSizePolicy::Maximum));
        horizontalLayout_4->addLayout(verticalLayout_2);
        verticalLayout->addWidget(settings);
        // Index 1 is the preview, between the header (0) and the settings (2); it is the item that
        // takes spare height. Inserting a widget before it would shift the stretch to another one.
        verticalLayout->setStretch(1, 1);

        form->setWindowTitle(QCoreApplication::translate("CameraSettingsWidget", "Form", nullptr));
        preview_visibility->setText(QString());
        QMetaObject::connectSlotsByName(form);
    }
};

} // namespace Ui

namespace {

// A layout emptied from the front: nested layouts the same way, widgets deleted at once.
void EmptyLayout(QLayout* layout)
{
    // takeAt passes ownership of the item to this loop and returns null once the layout is empty,
    // which ends it.
    while (QLayoutItem* item = layout->takeAt(0)) {
        // For a nested layout the item is the layout itself, so it is emptied first and then freed
        // by the delete of the item; widget() is null in that case and deleting null does nothing.
        if (QLayout* inner = item->layout())
            EmptyLayout(inner);
        // Must come before the item is deleted, since the widget is reached through it. Immediate
        // deletion also means that a control widget's destructor has released its control's
        // observer slot before initSettings builds a successor for the same control.
        delete item->widget();
        delete item;
    }
}

void Log(logrec level, const std::string& text)
{
    strnlog(level, text.data(), static_cast<unsigned long>(text.size()));
}

} // namespace

// Runs in two stages: the form, groups and stacks are set up in any case, while the title, the
// media names and the control pages need a device. The device is taken over by move, so the
// parameter is empty after that and the rest uses m_device.
CameraSettingsWidget::CameraSettingsWidget(const QString& name, const QString& title, bool wireless,
                                           bool connected, bool active, bool previewActive, int model,
                                           std::shared_ptr<ICameraDevice> device, QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::CameraSettingsWidget>()), m_model(model), m_pageSize(-1, -1)
{
    InitSettingsResources();
    m_ui->setupUi(this);
    // Connected after setupUi, so the button's initial check does not arrive here. The direct
    // connection runs the slot inside the toggle itself, before setChecked or the click returns.
    connect(m_ui->preview_visibility, &QPushButton::toggled, this,
            &CameraSettingsWidget::PreviewVisibilityChanged, Qt::DirectConnection);
    m_ui->preview_visibility->setAttribute(Qt::WA_LayoutUsesWidgetRect);

    m_muteLayout = new QStackedLayout(m_ui->mute);
    m_muteLayout->setContentsMargins(0, 0, 0, 0);
    m_muteLayout->setSpacing(0);
    // A USB camera's microphone is not the camera's to mute here.
    if (!wireless)
        m_ui->mute->hide();

    m_tabGroup.setExclusive(true);
    // idToggled reports changes made by code as well as by the user, which lets initSettings open
    // the first page simply by checking its tab.
    connect(&m_tabGroup, &QButtonGroup::idToggled, this, &CameraSettingsWidget::ButtonClicked);

    m_pageStack = new QStackedLayout(m_ui->stackedWidget);
    m_pageStack->setContentsMargins(0, 0, 0, 0);
    m_pageStack->setSpacing(0);

    m_ui->camera_name->SetName(g_NoCameraText);

    // Does by hand what PreviewVisibilityChanged does on a toggle. The page is not visible while
    // it is being constructed, so media stay off here even when the button is checked.
    const bool checked = m_ui->preview_visibility->isChecked();
    m_ui->preview->setVisible(checked);
    SetMediaActive(isVisible() && checked);
    if (checked)
        UpdateLayout();

    // Without a device the page remains an empty shell with the placeholder name and no tabs;
    // m_device stays null, and RefreshControls and OnControlsChanged then return at once.
    if (!device)
        return;
    m_wireless = wireless;
    m_device = std::move(device);

    m_ui->camera_name->SetState(wireless, connected, active);
    m_ui->camera_name->SetName(title);
    m_ui->camera_name->SetConnectionInfo(QString());

    const ICameraDevice::Controls& controls = m_device->GetControls();
    base::LogRecord(
        base::CFmtTxt<>("%0%: available controls: %1%").Arg("CameraSettingsWidget").Arg(controls.size()),
        logrec_info);
    for (const auto& entry : controls)
        base::LogRecord(base::CFmtTxt<>("\t%0%").Arg(entry.second->Name()), logrec_info);

    ClearPages();

    // The preview and the meter get the same name, with the suffix added for a wireless camera,
    // and they get it before SetMediaActive may switch them on.
    const QString deviceName = wireless ? name + g_WirelessSuffix : name;
    m_ui->video_frame_actual->SetCameraName(deviceName);
    m_ui->audio_meter_widget->SetDeviceName(deviceName);
    SetMediaActive(previewActive && checked);

    initSettings(ICameraDevice::Controls(m_device->GetControls()));
}

// Defined in this file because the unique_ptr to the Ui class needs the complete type to delete
// it. The child widgets go later, in the QWidget destructor, when m_device has already been
// released; each control widget still holds its own shared pointer to its control, so it can clear
// the observer slot then.
CameraSettingsWidget::~CameraSettingsWidget()
{
    // The device outlives the page: it must not call it once it is gone.
    if (m_device)
        m_device->SetObserver(nullptr);
}

QPreviewWidget* CameraSettingsWidget::Preview() const
{
    return m_ui->video_frame_actual;
}

QAudioMeter* CameraSettingsWidget::Meter() const
{
    return m_ui->audio_meter_widget;
}

// Null until a control list with a mute control has been seen. initSettings may delete the box and
// make another, so a pointer obtained here should not be kept across a rebuild.
CheckboxSetting* CameraSettingsWidget::MuteBox() const
{
    return m_mute;
}

// Switches picture and sound level together, so that the two cannot get out of step; callers
// decide beforehand whether the preview button allows it.
void CameraSettingsWidget::SetMediaActive(bool on)
{
    m_ui->video_frame_actual->SetActive(on);
    m_ui->audio_meter_widget->SetActive(on);
}

// Asks the device to update its control list and rebuilds only when that returns true; otherwise
// the tabs, the open page and the widgets stay as they are.
void CameraSettingsWidget::RefreshControls()
{
    if (!m_device || !m_device->updateControls())
        return;
    ClearPages();
    // initSettings walks a copy of the list, so a change to the device's own list during the
    // rebuild does not disturb the loop.
    initSettings(ICameraDevice::Controls(m_device->GetControls()));
}

// Rebuilds without asking the device to update first, unlike RefreshControls. Since the tabs are
// made anew, the page returns to its first tab.
void CameraSettingsWidget::OnControlsChanged()
{
    if (!m_device)
        return;
    ClearPages();
    initSettings(ICameraDevice::Controls(m_device->GetControls()));
}

// The preview button has the last word: while it is unchecked, a visible page still keeps the
// picture and the meter off.
void CameraSettingsWidget::SetPreviewActive(bool visible)
{
    SetMediaActive(visible && m_ui->preview_visibility->isChecked());
}

void CameraSettingsWidget::SetBattery(int level, bool charging)
{
    m_ui->battery_widget->SetBattery(level, charging);
}

void CameraSettingsWidget::SetConnectionInfo(const QString& text)
{
    m_ui->camera_name->SetConnectionInfo(text);
}

// Matches pages by their exact title, so a title changed in the page table must be changed here
// too. For PTZ, a wireless model 2 is left out with major 4 but kept with major 5, while models 0
// and 1 are left out with both. An unknown model becomes 4294967295, which meets none of the
// tests, so it loses no page.
bool CameraSettingsWidget::PageLeftOut(const QString& title, int model, bool wireless, int major)
{
    // Compared unsigned: an unknown model (-1) is larger than any.
    const auto m = static_cast<std::uint32_t>(model);
    const bool wiredSmall = !wireless && (m == 1 || m == 2);
    if (title == QLatin1String("PTZ"))
        return wiredSmall || (wireless && major > 4 && m < 2) || (wireless && major <= 4 && m < 3);
    if (title == QLatin1String("HDR"))
        return wiredSmall || (wireless && m < 2);
    return false;
}

// True only for model 4 on a wired connection: 5.6.9 gives true, 5.6.10 gives false. When the
// version could not be read, initSettings passes model -1, so the 0.0.0 left in the version bytes
// does not count as old firmware.
bool CameraSettingsWidget::InvertTilt(int model, bool wireless, std::uint8_t major, std::uint8_t minor,
                                      std::uint8_t patch)
{
    // Firmware before 5.6.10, compared as a version: a field-by-field test (major < 5, minor < 6,
    // patch < 10) would call 4.7.0 or 4.10.0 new.
    return model == 4 && !wireless && std::make_tuple(major, minor, patch) < std::make_tuple(5, 6, 10);
}

void CameraSettingsWidget::initSettings(const ICameraDevice::Controls& controls)
{
    // The mute box stays for the page's life, bound to the camera's mute control; a camera that
    // dropped and added that setting again has a new control, and the box follows it.
    const auto mute = controls.find(cid::Mute);
    // A list without a mute control leaves an existing box untouched, and one with the same
    // control object keeps the box and its state.
    if (mute != controls.end() && (!m_mute || m_mute->GetControl() != mute->second)) {
        delete m_mute;
        m_mute = new CheckboxSetting(mute->second, this, m_ui->mute);
        m_muteLayout->addWidget(m_mute);
    }

    // These defaults stand for an unknown camera: no page is left out and tilt is not inverted.
    // The real model and connection type replace them only after the version has been read,
    // because both decisions also depend on the version.
    std::uint8_t version[3] = {0, 0, 0};
    int gatingModel = -1;
    bool gatingWireless = false;
    const auto firmware = controls.find(cid::FirmwareVersion);
    if (firmware != controls.end()) {
        if (firmware->second->Request(IControl::GetCurrent, version, 3)) {
            base::LogRecord(base::CFmtTxt<>("[%0%] FW VERSION: %1%.%2%.%3%")
                                .Arg("initSettings")
                                .Arg(unsigned(version[0]))
                                .Arg(unsigned(version[1]))
                                .Arg(unsigned(version[2])),
                            logrec_info);
            gatingModel = m_model;
            gatingWireless = m_wireless;
        }
    } else {
        Log(logrec_debug, "FW VERSION NOT FOUND :(");
    }
    const bool invertTilt = InvertTilt(gatingModel, gatingWireless, version[0], version[1], version[2]);

    for (const SettingsPage& page : g_SettingsPages) {
        if (PageLeftOut(page.title, gatingModel, gatingWireless, version[0]))
            continue;
        // The index is the number of tabs made so far, not the position in the page table. If the
        // second of three table pages has no provided control, it makes no tab and the third gets
        // index 1. ClearPages keeps the emptied page widgets in the stack, so a rebuild reuses the
        // one at this index.
        const int pageIndex = m_tabGroup.buttons().size();
        QWidget* pageWidget = pageIndex < m_pageStack->count() ? m_pageStack->widget(pageIndex) : nullptr;
        qDebug() << "initSettings"
                 << "Processing config page " << pageIndex << ": " << page.title
                 << ", page_widget=" << pageWidget;
        for (const PageControl& entry : page.controls) {
            const auto control = controls.find(entry.control_id);
            const QString controlName = QString::fromStdString(ControlIdToString(entry.control_id));
            if (control == controls.end()) {
                qDebug() << "initSettings"
                         << "control_id=" << controlName << " is NOT PROVIDED by device";
                continue;
            }
            qDebug() << "initSettings"
                     << "control_id=" << controlName << " is provided";
            // True only until this page's tab has been added, so the tab appears with the first
            // control the device provides, and a page without one gets no tab.
            if (m_tabGroup.buttons().size() <= pageIndex) {
                qDebug() << "initSettings"
                         << "Adding new TabButton... page_id=" << pageIndex;
                auto* tab = new SettingButton(page.title, page.icon, m_ui->buttons);
                m_tabButtons[pageIndex] = tab;
                m_ui->verticalLayout_3->addWidget(tab);
                m_tabGroup.addButton(tab, pageIndex);
            }
            // The stack has no page at this index yet. Earlier indexes were all filled in order,
            // so the appended page lands exactly at pageIndex, as the tab ids require.
            if (!pageWidget) {
                qDebug() << "initSettings"
                         << "Create new page... page_id=" << pageIndex;
                pageWidget = new QWidget;
                auto* layout = new QVBoxLayout(pageWidget);
                layout->setContentsMargins(16, 16, 16, 16);
                layout->setSpacing(8);
                layout->setAlignment(Qt::AlignTop);
                m_pageStack->addWidget(pageWidget);
            }
            // Records the page as filled; ClearPages empties just the pages listed here.
            m_pageIndexes[pageIndex] = pageIndex;
            AddControlWidget(pageIndex, pageWidget, entry, control->second, invertTilt);
        }
        if (pageWidget)
            pageWidget->layout()->activate();
    }

    // Needs the complete set of tabs, because all of them take the width of the widest title.
    FitTabColumn();

    // Each option row reports its value, which shows or hides the controls that depend on it.
    for (BaseControlSetting* widget : m_controlWidgets)
        widget->NotifyObserver();

    // Checking the tab runs ButtonClicked, which brings up page 0 and its overlay. With no
    // provided control there is no button 0 and nothing is opened.
    if (!m_tabGroup.checkedButton() && m_tabGroup.button(0))
        m_tabGroup.button(0)->setChecked(true);
}

void CameraSettingsWidget::FitTabColumn()
{
    // The form's widths were made for a narrower font: a title drawn wider widens every tab alike,
    // and the column with them, rather than ending in an ellipsis. Beside the tabs the column
    // holds its left margin, its 8-pixel scroll bar and its 1-pixel right border.
    int widest = 0;
    for (SettingButton* tab : m_tabButtons)
        widest = std::max(widest, tab->TitleWidth());
    for (SettingButton* tab : m_tabButtons)
        tab->setFixedWidth(widest);
    // With a left margin of 11, tabs of 128 need 11 + 128 + 8 + 1 = 148, so the column keeps its
    // 152; tabs of 140 need 160 and widen it.
    const int column = m_ui->verticalLayout_4->contentsMargins().left() + widest + 8 + 1;
    m_ui->scrollArea->setFixedWidth(std::max(c_TabColumnWidth, column));
}

// Creates the widget for one table entry. Sliders and button groups are entered in
// m_controlWidgets, which makes them report their value after a build and lets a mode control show
// or hide them. Pan-tilt widgets and overlays are not entered, so a dependency on their ids has no
// effect.
void CameraSettingsWidget::AddControlWidget(int pageIndex, QWidget* page, const PageControl& entry,
                                            const std::shared_ptr<IControl>& control, bool invertTilt)
{
    switch (entry.presentation) {
    case ButtonGroup:
        AddButtonGroup(page, control);
        break;
    case Slider: {
        const SliderConfig* config = FindSliderConfig(control->Id(), control->Type());
        if (!config) {
            qDebug() << "initSettings"
                     << "Slider config is not found!";
            break;
        }
        // The factory can return null; storing that would break the NotifyObserver loop in
        // initSettings, which calls every entry without a test.
        if (SliderSetting* slider = AddNewSliderWidget(page, *config, control, this))
            m_controlWidgets[control->Id()] = slider;
        break;
    }
    case PanTilt:
        page->layout()->addWidget(new PanTiltSetting(control, this, page, invertTilt));
        break;
    case Overlay:
        // An overlay is drawn by the preview rather than placed in the page's layout, so emptying
        // the page does not remove it; ClearPages calls ClearOverlays for that.
        m_ui->video_frame_actual->AddOverlay(pageIndex, control, this);
        break;
    default:
        break;
    }
}

void CameraSettingsWidget::AddButtonGroup(QWidget* page, const std::shared_ptr<IControl>& control)
{
    const ButtonGroupConfig* config = FindButtonGroupConfig(control->Id());
    if (!config) {
        qDebug() << "initSettings"
                 << "ButtonGroup config is not found!";
        return;
    }
    // The row reads the control's current value in its constructor, before it has options;
    // AddOption then compares each option with that value to find the one to check.
    auto* row = new ButtonGroupSetting(control, this, page);
    // Reports carry this id, and OnControlValueChanged looks up dependents by it; the initial -1
    // would not identify the control.
    row->SetControlId(control->Id());
    for (const ButtonOption& option : config->options) {
        // A differing type is only logged; the option is still added.
        if (option.value.Type() != control->Type())
            qDebug() << "initSettings"
                     << "button_config.value.Type("
                     << QString::fromStdString(CValue::TypeName(option.value.Type())) << ") != ctrl->type("
                     << QString::fromStdString(CValue::TypeName(control->Type())) << ")";
        // Bit n stands for option value n - 1; a control that does not answer hides and disables
        // nothing.
        std::uint32_t disabledMask = 0, hiddenMask = 0;
        control->Request(IControl::GetDisabledMask, &disabledMask, 4);
        control->Request(IControl::GetHiddenMask, &hiddenMask, 4);
        bool disabled = false;
        // The masks apply to UInt8 options alone; an option of another type is shown and enabled
        // whatever they hold.
        if (option.value.Type() == CValue::UInt8) {
            const int bit = CValue::ToInt(option.value) + 1;
            // Value 2 tests bit 3, mask 0x8. Values from 31 up have no bit in a 32-bit mask and
            // count as neither hidden nor disabled; the range test comes first because shifting by
            // 32 or more is undefined.
            const auto has = [bit](std::uint32_t mask) { return bit < 32 && ((mask >> bit) & 1u) != 0; };
            // A hidden option does not reach the row, so the row's button ids count only the
            // options added. If the camera holds a hidden value, the nearest remaining option is
            // checked.
            if (has(hiddenMask)) {
                qDebug() << "For " << config->name << ": value " << bit << " hidden!";
                continue;
            }
            disabled = has(disabledMask);
        }
        row->AddOption(option.text, option.value, disabled);
    }
    page->layout()->addWidget(row);
    m_controlWidgets[control->Id()] = row;
}

// Returns the page to the state initSettings starts from. The page widgets themselves stay in the
// stack, emptied, to be used again by index.
void CameraSettingsWidget::ClearPages()
{
    for (int index : m_pageIndexes)
        if (QWidget* page = m_pageStack->widget(index))
            EmptyLayout(page->layout());
    m_pageIndexes.clear();

    for (SettingButton* tab : m_tabButtons) {
        m_ui->verticalLayout_3->removeWidget(tab);
        delete tab;
    }
    m_tabButtons.clear();
    // The group must end up empty, because initSettings takes each new page index from its button
    // count and has to start again at 0.
    for (QAbstractButton* button : m_tabGroup.buttons())
        m_tabGroup.removeButton(button);

    m_ui->video_frame_actual->ClearOverlays();
    // The widgets these pointers refer to were deleted with the page layouts above, so the entries
    // must go before anything looks one up.
    m_controlWidgets.clear();
}

// Runs for user changes and camera reports alike; the flag that tells them apart is not used. It
// is also called from the loop over m_controlWidgets in initSettings, so it must not add or remove
// entries there.
void CameraSettingsWidget::OnControlValueChanged(int controlId, const CValue& value, bool)
{
    const auto mode = g_ControlDependencies.find(controlId);
    if (mode == g_ControlDependencies.end())
        return;
    const int v = CValue::ToInt(value);
    for (const auto& dependent : mode->second) {
        BaseControlSetting* widget = m_controlWidgets.value(dependent.first, nullptr);
        if (!widget)
            continue;
        // The table lists, for each dependent control, the mode values at which it is shown: one
        // listed with 1 and 3 is visible at mode 1 and hidden at mode 2.
        widget->SetVisible(dependent.second.count(v) != 0);
        // The dependent may have changed along with the mode, so it reads its control again. A
        // button group that finds a new value reports it here in turn, which carries the change on
        // to its own dependents; an unchanged value ends the chain.
        widget->OnControlUpdated();
    }
}

// A change of tab raises the signal twice, once for the tab being unchecked and once for the one
// being checked; only the second selects a page.
void CameraSettingsWidget::ButtonClicked(int id, bool clicked)
{
    if (!clicked)
        return;
    m_pageStack->setCurrentIndex(id);
    m_ui->video_frame_actual->SetActiveOverlay(id);
}

void CameraSettingsWidget::PreviewVisibilityChanged(bool enable)
{
    m_ui->preview->setVisible(enable);
    // On a page that is not shown, checking the button alone does not start the media; that waits
    // for SetPreviewActive.
    SetMediaActive(isVisible() && enable);
    if (enable)
        UpdateLayout();
}

void CameraSettingsWidget::UpdateLayout()
{
    // Before the first page size (-1 x -1) the sizes are 0.
    const int w = qMax(0, m_pageSize.width()), h = qMax(0, m_pageSize.height());
    // The header and settings widths are set even while the preview is hidden; only the frame
    // calculation below is skipped then.
    m_ui->header->setFixedSize(w, m_ui->header->height());
    m_ui->settings->setFixedWidth(w);
    m_ui->verticalLayout_3->setAlignment(Qt::AlignTop);
    // Visible as far as the page goes: the page itself may not be shown yet.
    if (!m_ui->preview->isVisibleTo(this))
        return;
    const QMargins m = m_ui->horizontalLayout_3->contentsMargins();
    const int availableWidth = qMax(0, w - m.left() - m.right());
    const int availableHeight =
        qMax(0, h - m_ui->header->height() - m_ui->settings->minimumHeight() - m.top() - m.bottom());
    // Largest 16:9 frame that fits. A page of 800 x 900 leaves 768 x 549, so the width decides and
    // the frame is 768 x 432. At 800 x 600 only 768 x 249 is left, so the height decides and the
    // frame is 442 x 249.
    const QSize frame = QSize(16, 9).scaled(availableWidth, availableHeight, Qt::KeepAspectRatio);
    m_ui->video_frame->setFixedSize(frame);
    m_ui->preview->setFixedSize(w, m.top() + m.bottom() + frame.height());
}

void CameraSettingsWidget::paintEvent(QPaintEvent*)
{
    // The style sheet's background applies to the page itself.
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}
