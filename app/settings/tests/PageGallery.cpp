// Screenshots of camera settings pages (see scripts/screenshots): a network and a USB camera's
// full page at 462 x 600 inside the main window's style, with a test picture in the preview and
// a tone on the meter.

#include "FakeCameras.h"
#include "FakeMedia.h"
#include "settings/CameraSettingsWidget.h"
#include "settings/QAudioMeter.h"
#include "settings/QOverlayControl.h"
#include "settings/QPreviewWidget.h"

#include "support/widgets/Gallery.h"

#include <QApplication>
#include <QButtonGroup>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

using namespace settingstest;

namespace {

// The rules of the main window's style sheet that reach a settings page.
const char* const c_MainWindowStyle = "QWidget { color: white; }\n"
                                      "QPushButton { color: white; }\n"
                                      "QPushButton:pressed { color: rgba(255,255,255,0.5); }\n"
                                      "QWidget#centralwidget { background: #1c1c1e; }\n"
                                      "QWidget#video_frame { background: black; border-radius: 4px; }";

// Colour bars over a grey ramp, with a circle to show the aspect ratio.
QImage TestPicture()
{
    QImage image(1920, 1080, QImage::Format_ARGB32);
    QPainter p(&image);
    const QColor bars[] = {QColor(192, 192, 192), QColor(192, 192, 0), QColor(0, 192, 192), QColor(0, 192, 0),
                           QColor(192, 0, 192),   QColor(192, 0, 0),   QColor(0, 0, 192)};
    const int barWidth = 1920 / 7 + 1;
    for (int i = 0; i < 7; ++i)
        p.fillRect(i * barWidth, 0, barWidth, 760, bars[i]);
    QLinearGradient ramp(0, 0, 1920, 0);
    ramp.setColorAt(0, Qt::black);
    ramp.setColorAt(1, Qt::white);
    p.fillRect(0, 760, 1920, 320, ramp);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 8));
    p.drawEllipse(QPointF(960, 540), 400, 400);
    return image;
}

// Keeps what the shots' pages use until the program ends.
struct Holder
{
    std::vector<std::shared_ptr<FakeDevice>> devices;
};
Holder g_held;

// The page in a stand-in for the main window's central widget, fitted to 462 x 600.
CameraSettingsWidget* ShowPage(const QString& name, bool wireless, int model,
                               std::shared_ptr<FakeDevice> device)
{
    g_held.devices.push_back(device);
    auto* window = new QWidget();
    window->setObjectName("centralwidget");
    window->setAttribute(Qt::WA_StyledBackground);
    window->setStyleSheet(c_MainWindowStyle);
    window->setWindowTitle(name);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new CameraSettingsWidget(name, name, wireless, true, true, true, model, device, window);
    device->SetObserver(page);
    layout->addWidget(page);
    window->setFixedSize(462, 600);
    window->move(40, 40);
    window->show();
    page->SetPageSize(QSize(462, 600));
    page->UpdateLayout();
    page->SetPreviewActive(true);
    // The preview's camera and the meter's input are found off the main thread.
    LookupsSettled();
    return page;
}

// One window of a tone into the meter's capture: a sine on each channel.
void Tone(CameraSettingsWidget* page, double left, double right)
{
    QAudioMeter::QAudioIODevice* device = page->Meter()->Device();
    QByteArray data(1600 * 8, '\0');
    auto* samples = reinterpret_cast<float*>(data.data());
    for (int f = 0; f < 1600; ++f) {
        const double s = std::sin(2 * M_PI * 1500.0 * f / 48000.0);
        samples[2 * f] = float(left * s);
        samples[2 * f + 1] = float(right * s);
    }
    device->write(data);
}

} // namespace

// The pages' debug lines say nothing about the pictures.
void DropDebugLines(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

int main(int argc, char** argv)
{
    qInstallMessageHandler(DropDebugLines);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    QFont font = QApplication::font();
    font.setPixelSize(13);
    QApplication::setFont(font);

    auto cameras = std::make_shared<FakeCameraBackend>();
    for (const char* name : {"Studio (Wireless)", "Desk Camera"}) {
        cameras->m_devices.emplace_back(name, name);
        cameras->m_devices.back().picture = TestPicture();
    }
    CameraCatalogueScope cameraScope({cameras});
    auto microphones = std::make_shared<FakeAudioBackend>();
    for (const char* name : {"Studio (Wireless)", "Desk Camera"})
        microphones->m_devices.push_back({name, {}, PcmFormat(QAudioFormat::Float, 32, 2)});
    AudioCatalogueScope audioScope({microphones});

    widgettest::Gallery gallery;
    // A network camera of model 2 with firmware 5: every page, the focus point on the first.
    gallery.Add("page_network", [] {
        auto* page =
            ShowPage("Studio", true, 2, MakeCamera(true, FirmwareVersionControl{5, 0, 0}, NetworkControls()));
        page->SetBattery(64, false);
        page->SetConnectionInfo("192.168.1.24");
        Tone(page, 0.5, 0.3);
        page->Preview()->Overlay(0)->mouseMoved(false, 1300, 380);
    });
    gallery.Add("page_network_exposure", [] {
        auto device = MakeCamera(true, FirmwareVersionControl{5, 0, 0}, NetworkControls());
        ControlOf(*device, cid::AutoExposureMode)->SetCurrentValue(uint8_t(1));
        auto* page = ShowPage("Studio", true, 2, device);
        page->SetBattery(18, true);
        Tone(page, 0.9, 0.9);
        page->TabGroup()->button(2)->click();
    });
    // A USB camera of model 2 with readable firmware: no mute button, no "PTZ" or "HDR".
    gallery.Add("page_usb", [] {
        auto* page = ShowPage("Desk Camera", false, 2,
                              MakeCamera(false, FirmwareVersionControl{1, 2, 3}, UsbControls()));
        page->SetBattery(-1, false);
        Tone(page, 0.2, 0.2);
        page->TabGroup()->button(1)->click();
    });
    gallery.Add("page_preview_off", [] {
        auto* page =
            ShowPage("Studio", true, 2, MakeCamera(true, FirmwareVersionControl{5, 0, 0}, NetworkControls()));
        page->findChild<QPushButton*>("preview_visibility")->click();
    });
    const int result = gallery.Run(app.arguments());
    g_held.devices.clear();
    return result;
}
