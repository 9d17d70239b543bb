// The Pyxa client against the simulated camera over TLS on loopback, with the network camera
// device on top as the settings page uses it.

#include "ClientHarness.h"

#include "base/QueuedHandOff.h"
#include "control/client/PyxaCameramanClient.h"

#include "camera_sim/control/SimPyxaFamily.h"
#include "discovery/wireless/WirelessDevice.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <sstream>

using namespace cameraman;
using namespace cameraman::test;
using camera_sim::SSimPyxaState;

namespace {

// One Pyxa camera and its client on a "Cameraman thread", as the stream session runs them.
class CPyxaRig : public wireless::IDeviceObserver
{
public:
    // The simulated camera is started by the harness before the client is built, because the
    // client needs the port the camera listens on. Replies that a test overrides must be set after
    // this constructor and before Connect if they are meant for the handshake.
    explicit CPyxaRig(const camera_sim::SSimBehaviour& behaviour = {}, DeviceType model = c_deviceTypePyxaMax,
                      bool capability = true)
        : harness(camera_sim::ESimFamily::Pyxa, behaviour), camera(harness.Camera()),
          recorder(harness.Signals())
    {
        // The metadata test passes these two types by name through queued invocations. Qt has to
        // copy them into an event, which needs the types registered under the same names.
        qRegisterMetaType<Rectf>("Rectf");
        qRegisterMetaType<MftLensSei>("MftLensSei");
        auto owned = std::make_unique<CPyxaCameramanClient>(QHostAddress(QHostAddress::LocalHost),
                                                            camera.Port(), "Camera", "client-1",
                                                            "Pyxa Webcam", "1.0.0", model, capability);
        // Taken before the move below, since ownership then passes to the harness. The pointer is
        // for access only and must not be deleted here.
        client = owned.get();
        // The connection is made in this callback so that the recorder also hears SettingsUpdated.
        // The lambda has no context object, so it runs directly on whichever thread emits the
        // signal.
        harness.RunClient(std::move(owned), QByteArray(), 10000, [this](CCameramanClient& c) {
            QObject::connect(&c, &CCameramanClient::SettingsUpdated,
                             [this](QString name) { recorder.Add("SettingsUpdated", {name}); });
        });
    }

    // The last field is the user's consent to take the camera over from other users; the handshake
    // test varies it, the other tests pass false.
    void Connect(bool disconnectAll) { harness.Connect({QString(), 1280, 720, 1, disconnectAll}); }

    // What the stream session does for the device.
    cameraman::SettingsMap GetSettings() override { return client->GetSettings(); }
    // With GetSettings this forms the observer interface that wireless::Device is given, so a
    // control written by a test goes through here to the client.
    void SetSetting(QString name, const SettingValue& value) override
    {
        client->SetSetting(name.toStdString(), value);
    }

    // Must stay declared before the two references, since members are initialised in declaration
    // order and both references are obtained from the harness.
    CClientHarness harness;
    camera_sim::CSimControlService& camera;
    CSignalRecorder& recorder;
    CPyxaCameramanClient* client = nullptr;
};

// Checks the handshake by the commands the camera received: set_time is sent once when the
// connection succeeds and not at all when it fails, so its count tells whether the handshake got
// to its end.
TEST(PyxaEndToEnd, FourHandshakeEndings)
{
    // The first three flags set up the camera and the consent, the rest are expectations. With
    // consent, a camera without the mode gets one disconnect_other_clients, while a camera in the
    // mode gets one set_settings instead and no disconnect_other_clients.
    struct Case
    {
        const char* name;
        bool uvc;
        bool disconnectAll;
        bool modeStaysOn;
        bool connected;
        int disconnectOthers;
        int setSettings;
    } const cases[] = {
        {"no mode, no consent", false, false, false, true, 0, 0},
        {"no mode, consent", false, true, false, true, 1, 0},
        {"mode on, consent", true, true, false, true, 0, 1},
        {"mode on, no consent", true, false, false, false, 0, 0},
        {"mode on, consent, camera keeps it", true, true, true, false, 0, 1},
    };
    // A new rig for each case starts the command counts and recorded signals from zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        camera_sim::SSimBehaviour behaviour;
        behaviour.uvcMode = c.uvc;
        CPyxaRig rig(behaviour);
        // The replaced reply has to be in place before Connect, because the handshake itself sends
        // set_settings when the mode is on.
        if (c.modeStaysOn)
            rig.camera.OverrideNextReply("set_settings", camera_sim::SimPyxaResult("set_settings_result", 0));
        rig.Connect(c.disconnectAll);
        if (c.modeStaysOn) {
            ASSERT_TRUE(rig.camera.WaitForCommand("set_settings", 1, kWait));
            // Gives the reply to set_settings time to reach the client first, so that the
            // notification is handled as a later report and not ahead of the answer.
            QThread::msleep(100);
            // The camera says the mode is still on although it answered the request to turn it
            // off. The client must then give up with an error instead of completing the
            // connection.
            rig.camera.SendNotification(camera_sim::SimPyxaNotification(R"("uvc_mode":true)"));
        }
        if (c.connected) {
            ASSERT_TRUE(rig.recorder.WaitFor("cameraConnected", 1, kWait));
            EXPECT_EQ(rig.camera.CommandCount("set_time"), 1);
        } else {
            ASSERT_TRUE(rig.recorder.WaitFor("cameraDisconnected", 1, kWait));
            EXPECT_EQ(rig.recorder.Count("cameraConnected"), 0);
            EXPECT_EQ(rig.camera.CommandCount("set_time"), 0);
            // Argument 1 is the error text. Lack of consent ends the connection with an empty
            // text, while a camera that keeps its mode ends it with "Error".
            EXPECT_EQ(rig.recorder.Args("cameraDisconnected").value(1), c.modeStaysOn ? "Error" : "");
        }
        EXPECT_EQ(rig.camera.CommandCount("disconnect_other_clients"), c.disconnectOthers);
        EXPECT_EQ(rig.camera.CommandCount("set_settings"), c.setSettings);
        if (c.setSettings) {
            // The request must turn off the mode that is on and leave the other mode unmentioned,
            // so a camera is not sent a setting it was not asked to change.
            const QJsonObject set = Body(rig.camera.Commands("set_settings").at(0));
            EXPECT_EQ(set.value("uvc_mode"), QJsonValue(false));
            EXPECT_FALSE(set.contains("ndi_mode"));
        }
        const QJsonObject authorize = Body(rig.camera.Commands("authorize").at(0));
        // 35 is 32 + 2 + 1, the features with the capability announced. Clearing bit 1, worth 2,
        // gives the 33 expected at the end of this test.
        EXPECT_EQ(authorize["features"].toInt(), 35);
        EXPECT_EQ(Body(rig.camera.Commands("get_settings").at(0))["settings"].toArray().size(), 38);
    }

    // Without the announced capability the camera is authorized with feature bit 1 cleared.
    CPyxaRig rig({}, c_deviceTypePyxa, false);
    rig.camera.OverrideNextReply("get_settings", camera_sim::SimPyxaFullSettingsReply({}));
    rig.Connect(false);
    ASSERT_TRUE(rig.recorder.WaitFor("cameraConnected", 1, kWait));
    EXPECT_EQ(Body(rig.camera.Commands("authorize").at(0))["features"].toInt(), 33);
}

// The current value of a setting as text, whatever its type.
std::string CurrentText(const ISetting& s)
{
    std::ostringstream os;
    // The type is written in front of the value, so a setting that keeps its value but changes its
    // type also fails the comparison. Each branch must read into a variable of exactly the
    // setting's type, since GetCurrent receives only an address and a size.
    switch (s.type) {
    case ICameraDevice::CValue::UInt8: {
        unsigned char v = 0;
        s.GetCurrent(&v, sizeof v);
        // Without the conversion the stream would write the byte as a character, so 4 would come
        // out as a control character instead of the digit.
        os << "u8 " << unsigned(v);
        break;
    }
    case ICameraDevice::CValue::UInt16: {
        unsigned short v = 0;
        s.GetCurrent(&v, sizeof v);
        os << "u16 " << v;
        break;
    }
    case ICameraDevice::CValue::Double: {
        double v = 0;
        s.GetCurrent(&v, sizeof v);
        // The stream's default precision is six significant digits, so 0.5 prints as "0.5" and
        // tiny rounding differences do not show.
        os << "double " << v;
        break;
    }
    case ICameraDevice::CValue::Aperture: {
        aperture v;
        s.GetCurrent(&v, sizeof v);
        os << "aperture " << v.value;
        break;
    }
    case ICameraDevice::CValue::Zoom: {
        zoom v;
        s.GetCurrent(&v, sizeof v);
        os << "zoom " << v.value;
        break;
    }
    case ICameraDevice::CValue::Shutter: {
        shutter v;
        s.GetCurrent(&v, sizeof v);
        os << "shutter " << v.value;
        break;
    }
    case ICameraDevice::CValue::PanTilt: {
        PanTiltControl v;
        s.GetCurrent(&v, sizeof v);
        os << "pantilt " << v;
        break;
    }
    case ICameraDevice::CValue::Point: {
        PointControl v;
        s.GetCurrent(&v, sizeof v);
        os << "point " << v;
        break;
    }
    case ICameraDevice::CValue::FirmwareVersion: {
        FirmwareVersionControl v;
        s.GetCurrent(&v, sizeof v);
        os << "firmware " << v;
        break;
    }
    default:
        // A type without a branch yields its number instead of a value. The test then fails with a
        // readable difference rather than passing unnoticed.
        os << "type " << s.type;
    }
    return os.str();
}

// Pins the whole set of settings derived from one full reply. Comparing complete maps catches a
// missing or an additional setting as well as a wrong value.
TEST(PyxaEndToEnd, SettingsAfterTheFullReply)
{
    CPyxaRig rig;
    rig.camera.OverrideNextReply("get_settings", camera_sim::SimPyxaFullSettingsReply({}));
    rig.Connect(false);
    ASSERT_TRUE(rig.recorder.WaitFor("cameraConnected", 1, kWait));
    std::map<std::string, std::string> actual;
    for (const auto& entry : rig.client->GetSettings())
        actual[entry.first] = CurrentText(*entry.second);
    const std::map<std::string, std::string> golden = {
        {"anti-flicker", "u16 2"},
        {"aperture", "aperture 2.8"},
        {"audio_mixer_config", "u8 1"},
        {"brightness_level", "double 0.5"},
        {"contrast_level", "double 0.25"},
        {"ev_correction", "double -0.5"},
        {"exposure_mode", "u8 4"},
        {"exposure_time", "shutter 200"},
        {"firmware_version", "firmware 1.4.2"},
        {"focus", "u16 50"},
        {"hdr_mode", "u8 0"},
        {"hue_level", "double 0"},
        {"iso_limit", "u16 2"},
        {"mft_focus_mode", "u8 0"},
        {"ois", "u8 1"},
        {"optical_zoom", "zoom 20"},
        {"pan_tilt", "pantilt p:50 t:50"},
        {"saturation_level", "double 0.75"},
        {"sharpness_level", "double 0.5"},
        {"white_balance_auto", "u8 1"},
        {"white_balance_temp", "u16 2500"},
        {"zoom", "u16 0"},
    };
    EXPECT_EQ(actual, golden);
}

// Follows one control in both directions: from a write on the device to the camera's command, and
// from the camera's notification back to the control and its observer.
TEST(PyxaEndToEnd, DeviceControlsReachTheCameraAndFollowIt)
{
    CPyxaRig rig;
    SSimPyxaState state;
    state.lens = false;
    rig.camera.OverrideNextReply("get_settings", camera_sim::SimPyxaFullSettingsReply(state));
    rig.Connect(false);
    ASSERT_TRUE(rig.recorder.WaitFor("cameraConnected", 1, kWait));

    // The rig stands in for the stream session, so the device reads and writes settings through
    // the rig's two overrides.
    wireless::Device device("Camera", &rig, nullptr);
    EXPECT_TRUE(device.updateControls());
    const auto brightness = device.GetControl(cid::Brightness);
    ASSERT_TRUE(brightness);

    // A slider dragged quickly between two ticks: one "set_settings" with the last value. The
    // changes are made on the client's thread so that no tick can fall between them.
    rig.camera.ClearRecord();
    // Cleared together with the camera's record so that the waits below, which count from 1,
    // cannot be satisfied by events from the handshake.
    rig.recorder.Clear();
    {
        // The control is handed to the client's thread and back, and each hand-off is paired with
        // an Arrived on the same address at the receiving end.
        base::CQueuedHandOff handOff(&brightness);
        // The blocking connection holds this thread until the lambda has finished, which keeps the
        // captured reference valid. It would deadlock if it were called from the client's own
        // thread.
        QMetaObject::invokeMethod(
            rig.client,
            [&brightness] {
                base::CQueuedHandOff::Arrived(&brightness);
                for (double v : {0.1, 0.2, 0.3, 0.4, 0.95})
                    ICameraDevice::SetControlValue(brightness, ICameraDevice::CValue::MakeDouble(v));
                base::CQueuedHandOff handBack(&brightness);
            },
            Qt::BlockingQueuedConnection);
    }
    base::CQueuedHandOff::Arrived(&brightness);
    ASSERT_TRUE(rig.camera.WaitForCommand("set_settings", 1, kWait));
    // Leaves time for a surplus set_settings to arrive; without the pause the size check could
    // pass before a second command was sent.
    QThread::msleep(200);
    const auto sets = rig.camera.Commands("set_settings");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_DOUBLE_EQ(Body(sets.back())["brightness_level"].toDouble(), 0.95);
    // The camera announces the accepted change; the control reads it back.
    ASSERT_TRUE(rig.recorder.WaitFor("SettingsUpdated", 1, kWait));
    EXPECT_EQ(rig.recorder.Args("SettingsUpdated").value(0), "brightness_level");
    ICameraDevice::CValue echoed;
    ASSERT_TRUE(ICameraDevice::GetControlValue(brightness, echoed));
    EXPECT_EQ(echoed.As<double>(), 0.95);

    // The camera reports a change: the control's observer hears of it and reads the new value.
    struct SObserver : ICameraDevice::IControl::IObserver
    {
        int updates = 0;
        void OnControlUpdated() override { ++updates; }
    } observer;
    // The observer lives on this stack frame, so it is detached again at the end of the test
    // before it is destroyed.
    brightness->SetObserver(&observer);
    // The echo of 0.95 has already been recorded; clearing it makes the next wait depend on the
    // 0.25 notification.
    rig.recorder.Clear();
    rig.camera.SendNotification(camera_sim::SimPyxaNotification(R"("brightness_level":0.25)"));
    ASSERT_TRUE(rig.recorder.WaitFor("SettingsUpdated", 1, kWait));
    // Nothing in the rig forwards SettingsUpdated to the device, so the test passes the name on
    // itself. The observer runs within this call, which is why its count can be checked right
    // after it.
    device.OnSettingUpdated(rig.recorder.Args("SettingsUpdated").value(0));
    EXPECT_EQ(observer.updates, 1);
    ICameraDevice::CValue value;
    ASSERT_TRUE(ICameraDevice::GetControlValue(brightness, value));
    EXPECT_EQ(value.As<double>(), 0.25);
    brightness->ResetObserver();
}

// The polls of a connected camera are logged when they ask or answer something new, not twice a
// second for as long as the connection lasts.
TEST(PyxaEndToEnd, RepeatedPollsAreLoggedOnce)
{
    camera_sim::SSimBehaviour behaviour;
    behaviour.serialNumber = QStringLiteral("PX200P0LL"); // a Pyxa Max: polled while connected
    CPyxaRig rig(behaviour);
    // In the replies only: the requests name it without a value.
    const QString temperature = QStringLiteral("white_balance_color_temp\":");
    const QString poll = QStringLiteral("\"settings\":[\"white_balance_color_temp\"");
    // The log capture is one instance shared by the tests, so the checks use differences from
    // these starting counts rather than totals.
    const int before = CLogCapture::Instance().Count(temperature);
    const int pollsBefore = CLogCapture::Instance().Count(poll);
    rig.Connect(false);
    ASSERT_TRUE(rig.recorder.WaitFor("cameraConnected", 1, kWait));
    // The full request and its reply, then five polls alike: one request and one reply logged.
    ASSERT_TRUE(rig.camera.WaitForCommand("get_settings", 6, kWait));
    // The wait above ends when the sixth request is seen; the pause lets its reply be received and
    // logged too.
    QThread::msleep(100);
    EXPECT_EQ(CLogCapture::Instance().Count(temperature) - before, 2); // the full reply, the first poll's
    EXPECT_EQ(CLogCapture::Instance().Count(poll) - pollsBefore, 1);
    // The camera's colour temperature moved: that reply is news, and so is the next one back.
    const QString moved = QStringLiteral("white_balance_color_temp\":4800");
    const int movedBefore = CLogCapture::Instance().Count(moved);
    // Replaces a single reply. The following polls return to the usual temperature, so two replies
    // differ from the one before them and the total rises from 2 to 4.
    rig.camera.OverrideNextReply("get_settings", camera_sim::SimPyxaPollReply(4800, true));
    // The wait is relative to this count: with 6 requests so far it lasts until the ninth, which
    // leaves room for the changed reply and for the one that changes back.
    const int polls = rig.camera.CommandCount("get_settings");
    ASSERT_TRUE(rig.camera.WaitForCommand("get_settings", polls + 3, kWait));
    QThread::msleep(100);
    EXPECT_EQ(CLogCapture::Instance().Count(moved) - movedBefore, 1);
    EXPECT_EQ(CLogCapture::Instance().Count(temperature) - before, 4);
}

// Starts without a lens, lets a poll bring one in, then feeds in records from the video to check
// that they too update the lens and crop settings.
TEST(PyxaEndToEnd, PyxaMaxLensPollingAndVideoMetadata)
{
    CPyxaRig rig;
    SSimPyxaState state;
    state.lens = false;
    rig.camera.OverrideNextReply("get_settings", camera_sim::SimPyxaFullSettingsReply(state));
    rig.Connect(false);
    ASSERT_TRUE(rig.recorder.WaitFor("cameraConnected", 1, kWait));
    EXPECT_EQ(rig.client->GetSettings().count("optical_zoom"), 0u);

    // Connected and not streaming: the Pyxa Max is asked for its lens twice a second.
    rig.camera.OverrideNextReply("get_settings", camera_sim::SimPyxaPollReply(4800, true));
    // The full request of the handshake counts as the first get_settings, so the second is the
    // first poll.
    ASSERT_TRUE(rig.camera.WaitForCommand("get_settings", 2, kWait));
    const QJsonObject poll = Body(rig.camera.Commands("get_settings").at(1));
    // The lists are compared in order, so rearranging the polled names fails the test as well.
    EXPECT_EQ(poll["settings"].toVariant().toStringList(),
              (QStringList{"white_balance_color_temp", "mft_lens_status", "mft_lens_info",
                           "mft_touch_focus_area"}));
    ASSERT_TRUE(rig.recorder.WaitFor("SettingsUpdated", 1, kWait));
    QThread::msleep(100);
    // The lens was absent from the full reply, so these two settings can only have come from the
    // poll reply, which reports one.
    EXPECT_EQ(rig.client->GetSettings().count("optical_zoom"), 1u);
    EXPECT_EQ(rig.client->GetSettings().count("focus"), 1u);
    // A poll reply continues nothing.
    EXPECT_EQ(rig.camera.CommandCount("set_time"), 1);

    // Lens and crop records from the video, as the stream session hands them over.
    MftLensSei lens;
    // The three zoom values differ so that a mix-up shows: zoom3, 30, is the one that must come
    // back as optical_zoom.
    lens.focus1 = 0;
    lens.focus2 = 1000;
    lens.focus3 = 500;
    lens.zoom1 = 12;
    lens.zoom2 = 35;
    lens.zoom3 = 30;
    lens.aperture1 = 1.8;
    lens.aperture2 = 16;
    lens.aperture3 = 4;
    lens.flags = 0x10;
    rig.recorder.Clear();
    // The slots are looked up by name when the test runs, so renaming one breaks this without a
    // compile error. Both calls are queued to the client's thread and handled there in the order
    // posted.
    QMetaObject::invokeMethod(rig.client, "On_MFTLensData", Qt::QueuedConnection, Q_ARG(MftLensSei, lens));
    QMetaObject::invokeMethod(rig.client, "On_CropData", Qt::QueuedConnection,
                              Q_ARG(Rectf, (Rectf{0.25f, 0.25f, 0.5f, 0.5f})));
    // The two records together must announce at least four changes; the pause after it lets any
    // remaining ones finish before the settings are read.
    ASSERT_TRUE(rig.recorder.WaitFor("SettingsUpdated", 4, kWait));
    QThread::msleep(100);
    const auto settings = rig.client->GetSettings();
    zoom optical;
    settings.at("optical_zoom")->GetCurrent(&optical, sizeof optical);
    EXPECT_EQ(optical.value, 30.0f);
    unsigned short digital = 0;
    settings.at("zoom")->GetCurrent(&digital, sizeof digital);
    EXPECT_EQ(digital, 75);
    PanTiltControl position;
    settings.at("pan_tilt")->GetCurrent(&position, sizeof position);
    // The crop starts at 0.25 and is 0.5 wide and high, so its centre is 0.25 + 0.5 / 2 = 0.5,
    // which is 50 for both pan and tilt.
    EXPECT_EQ(position, (PanTiltControl{50, 50}));
}

// The settings page writes and reads on its thread while the camera's notifications and the
// ticks work on the client's threads (run under ThreadSanitizer too).
TEST(PyxaEndToEnd, ChangesWhileNotificationsFlow)
{
    CPyxaRig rig;
    rig.camera.OverrideNextReply("get_settings", camera_sim::SimPyxaFullSettingsReply({}));
    rig.Connect(false);
    ASSERT_TRUE(rig.recorder.WaitFor("cameraConnected", 1, kWait));
    wireless::Device device("Camera", &rig, nullptr);
    device.updateControls();
    const auto saturation = device.GetControl(cid::Saturation);
    ASSERT_TRUE(saturation);

    // Saturation climbs in steps of 0.005 and ends at 200 / 200.0, exactly 1.0, a value no earlier
    // round writes. That makes the last change recognisable in the camera's record.
    for (int i = 1; i <= 200; ++i) {
        if (i % 10 == 0)
            rig.camera.SendNotification(
                camera_sim::SimPyxaNotification(R"("brightness_level":0.5,"zoom":3)"));
        ICameraDevice::SetControlValue(saturation, ICameraDevice::CValue::MakeDouble(i / 200.0));
        rig.SetSetting("zoom", SettingValue(static_cast<unsigned short>(i % 100)));
        ICameraDevice::CValue value;
        // Only the success of the read is checked, not the value, since this part is about
        // concurrent access.
        EXPECT_TRUE(ICameraDevice::GetControlValue(saturation, value));
        device.updateControls();
    }
    // The last change always arrives.
    QDeadlineTimer deadline(kWait);
    // Rapid writes are merged into fewer commands, so their number cannot be predicted and waited
    // for. The loop looks at the newest command until it carries the final value or the time is
    // up.
    while (!deadline.hasExpired()) {
        const auto sets = rig.camera.Commands("set_settings");
        if (!sets.empty() && Body(sets.back())["saturation_level"].toDouble() == 1.0)
            break;
        QThread::msleep(10);
    }
    // Read again after the loop, so that a timeout ends in a failed check showing the last value
    // sent.
    const auto sets = rig.camera.Commands("set_settings");
    ASSERT_FALSE(sets.empty());
    EXPECT_DOUBLE_EQ(Body(sets.back())["saturation_level"].toDouble(), 1.0);
    // The zoom writes reach the camera as set_crop, not as part of set_settings.
    EXPECT_TRUE(rig.camera.WaitForCommand("set_crop", 1, kWait));
    EXPECT_EQ(rig.client->State(), CCameramanClient::c_stateConnected);
}

// Wrong types, empty arrays and out-of-range numbers in notifications must leave the connection
// up, whereas a malformed full reply during the handshake must end it.
TEST(PyxaEndToEnd, MalformedInputEndsInALogLineNeverACrash)
{
    CPyxaRig rig;
    rig.camera.OverrideNextReply("get_settings", camera_sim::SimPyxaFullSettingsReply({}));
    rig.Connect(false);
    ASSERT_TRUE(rig.recorder.WaitFor("cameraConnected", 1, kWait));

    const char* const notifications[] = {
        R"("shutter_speed_list":[27])",
        R"("iso_list":[-1])",
        R"("features":[],"white_balance_color_temp":"warm")",
        R"("mft_touch_focus_area":{"x":"left","y":1e39})",
        R"("white_balance_preset":"auto","brightness_level":"high","audio_mixer_config":[])",
        R"("uvc_mode":7,"hdr_mode":"on")",
    };
    // Sent back to back without waiting, because some of them may change no setting and so give no
    // signal to wait for.
    for (const char* members : notifications)
        rig.camera.SendNotification(camera_sim::SimPyxaNotification(members));
    // Handled in order: once this one is seen, all the others were.
    rig.recorder.Clear();
    rig.camera.SendNotification(camera_sim::SimPyxaNotification(R"("contrast_level":0.125)"));
    ASSERT_TRUE(rig.recorder.WaitFor("SettingsUpdated", 1, kWait));
    // At least one of the bad messages has to end in an exception that the worker catches and
    // logs.
    EXPECT_TRUE(CLogCapture::Instance().Contains("[CWorkThreadTask::HandleResults]: Exception"));
    EXPECT_EQ(rig.client->State(), CCameramanClient::c_stateConnected);
    EXPECT_EQ(rig.recorder.Count("cameraDisconnected"), 0);

    // A full reply of the wrong shape fails the handshake instead of continuing it.
    CPyxaRig bad;
    bad.camera.OverrideNextReply(
        "get_settings",
        camera_sim::SimPyxaResult("get_settings_result", 0,
                                  R"("frame_rate":{"value":30000,"time_scale":1001},"features":[])"));
    bad.Connect(false);
    ASSERT_TRUE(bad.recorder.WaitFor("cameraDisconnected", 1, kWait));
    // set_time follows a successful settings reply, so its absence shows that the handshake
    // stopped at the bad one.
    EXPECT_EQ(bad.camera.CommandCount("set_time"), 0);
}

} // namespace
