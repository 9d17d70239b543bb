// The provider's command channel, its registry of cameras, and the formats a camera offers.
#include "TestSupport.h"
#include <camera_extension/PyxaVirtualWebcamProviderSource.h>

#include <gtest/gtest.h>

using namespace ext_test;

namespace {

// Feeds archived command dictionaries straight into a provider source, with no camera service in
// between, and checks what they leave behind. A command goes to handleCommand together with the
// client that wrote it; the effect is then read from the device registry, the list of published
// devices, the watchdog and the captured log. Each fixture test begins with a new provider, so
// registry and watchdog start empty. Two further tests create cameras and compare the formats
// their streams offer with the resolutions asked for.
class Commands : public testing::Test
{
protected:
    // A failed assertion here keeps the test body from running, so the tests use m_Provider
    // without checking it again.
    void SetUp() override
    {
        m_Provider = PyxaVirtualWebcamProviderSource::Create(nullptr);
        ASSERT_TRUE(m_Provider);
        // Client(true) is accepted as the application, while Client(false) is refused.
        m_App = Client(true);
    }

    // A null writer is replaced by m_App, so a command without a writer has to be passed to
    // handleCommand directly.
    bool Send(const NSRef<NSData>& command, CMIOExtensionClientRef writer = nullptr)
    {
        return m_Provider->handleCommand(command.get(), writer ? writer : m_App);
    }

    // Reads the devices as published, in their order, and not the registry that deviceCount()
    // reports. A camera that left the registry but stayed published would show up here.
    std::vector<std::string> PublishedNames()
    {
        std::vector<std::string> names;
        for (const auto& d : m_Provider->provider->devices())
            names.push_back(d->localizedName());
        return names;
    }

    // Declared ahead of the provider and therefore destroyed after it.
    LogCapture m_Log;
    std::shared_ptr<PyxaVirtualWebcamProviderSource> m_Provider;
    CMIOExtensionClientRef m_App;
};

// The rows run against one provider, and after each of them there must still be no camera and no
// watched process. A row that left something behind would therefore fail the later rows as well.
TEST_F(Commands, MalformedCommandsFailWithTheirErrorAndChangeNothing)
{
    struct Case
    {
        const char* name;
        NSRef<NSData> command;
        const char* error; // the text of the error logged; null: nothing logged
    };
    // An object of a class that does not belong in a command. Its row expects
    // UnknownPropertyError, not the Error 2 that a pid given as text produces.
    NSRef<const NSObject> data = NSData::dataWithBytes("x", 1);
    // A create_device row spoils a single key, so the number tells which one was at fault: 3 for
    // the name, 4 for the uuid, 5 for the resolutions, whether missing or of the wrong type. The
    // last row is a readable archive whose root is text; it is refused with nothing logged.
    const Case cases[] = {
        {"a command differing only in case is unknown",
         Command({{"cmd", std::string("Connect")}, {"pid", 1LL}}), "Error 0"},
        {"no command", Command({{"pid", 1LL}}), "Error 1"},
        {"a command that is no text", Command({{"cmd", 7LL}}), "Error 1"},
        {"connect without a number pid",
         Command({{"cmd", std::string("connect")}, {"pid", std::string("1")}}), "Error 2"},
        {"create_device without name",
         Command({{"cmd", std::string("create_device")},
                  {"uuid", std::string("u")},
                  {"resolutions", std::vector<long long>{5}}}),
         "Error 3"},
        {"create_device without uuid",
         Command({{"cmd", std::string("create_device")},
                  {"name", std::string("n")},
                  {"resolutions", std::vector<long long>{5}}}),
         "Error 4"},
        {"create_device without resolutions",
         Command(
             {{"cmd", std::string("create_device")}, {"name", std::string("n")}, {"uuid", std::string("u")}}),
         "Error 5"},
        {"resolutions holding text",
         Command({{"cmd", std::string("create_device")},
                  {"name", std::string("n")},
                  {"uuid", std::string("u")},
                  {"resolutions", NSRef<const NSObject>(Str("5"))}}),
         "Error 5"},
        {"destroy_device without uuid", Command({{"cmd", std::string("destroy_device")}}), "Error 6"},
        {"an archive holding another class", Command({{"cmd", std::string("connect")}, {"pid", data}}),
         "UnknownPropertyError"},
        {"bytes that are no archive", NSData::dataWithBytes("not an archive", 14), "UnknownPropertyError"},
        {"a root that is no dictionary",
         NSKeyedArchiver::archivedDataWithRootObject(Str("connect").get(), false), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two neighbouring rows expect Error 1; without clearing, the text logged for the first
        // would satisfy the second.
        m_Log.Clear();
        // A null command would mean that building the archive failed, and the refusal below would
        // then prove nothing about the row.
        ASSERT_TRUE(c.command);
        EXPECT_FALSE(Send(c.command));
        EXPECT_EQ(m_Provider->deviceCount(), 0u);
        EXPECT_EQ(m_Provider->watchdog()->watchedPid(), 0);
        if (c.error) {
            EXPECT_TRUE(m_Log.Contains(std::string("Error: ")));
            EXPECT_TRUE(m_Log.Contains(c.error)) << m_Log.Text();
            EXPECT_TRUE(m_Log.Contains("Error test ")) << m_Log.Text();
        } else {
            EXPECT_EQ(m_Log.Text(), "");
        }
    }
}

// Sends one well-formed command several times and changes just the writer, first through
// handleCommand and then as a property write, so the outcome depends on nothing else.
TEST_F(Commands, OnlyTheApplicationIsObeyed)
{
    const NSRef<NSData> create = Command({{"cmd", std::string("create_device")},
                                          {"name", std::string("Intruder")},
                                          {"uuid", std::string("x")},
                                          {"resolutions", std::vector<long long>{5}}});
    EXPECT_FALSE(Send(create, Client(false)));
    // Bypasses Send, which would turn the null writer into the application.
    EXPECT_FALSE(m_Provider->handleCommand(create.get(), nullptr));
    EXPECT_EQ(m_Provider->deviceCount(), 0u);
    EXPECT_TRUE(m_Log.Contains("refused"));

    // The write fails for the sender too.
    CMIOExtensionProviderProperties props;
    props.setPropertyState(
        CMIOExtensionPropertyProvider_camera_cmd,
        CMIOExtensionPropertyState::stateWithValue(NSRef<const NSObject>::retain(create.get())));
    props.writer = Client(false);
    // On this path a refusal comes out as an exception, where handleCommand returns false. The
    // writer is taken from the properties object, so the same object succeeds below once its
    // writer is m_App.
    EXPECT_THROW(m_Provider->setProviderProperties(props), std::exception);
    props.writer = m_App;
    EXPECT_NO_THROW(m_Provider->setProviderProperties(props));
    // A single name also shows that the three refused attempts published nothing.
    EXPECT_EQ(PublishedNames(), std::vector<std::string>{"Intruder"});
}

TEST_F(Commands, ConnectWatchesTheWriterNotTheNumberItSends)
{
    EXPECT_TRUE(Send(Command({{"cmd", std::string("connect")}, {"pid", 1LL}})));
    // The command said 1, yet the watchdog holds this process's identifier, so the number came
    // from the client and not from the dictionary.
    EXPECT_EQ(m_Provider->watchdog()->watchedPid(), getpid());
    EXPECT_TRUE(m_Log.Contains("res=true"));
    // Connecting again from the same process succeeds; another process is refused while it lives.
    EXPECT_TRUE(Send(Command({{"cmd", std::string("connect")}, {"pid", static_cast<long long>(getpid())}})));
    // This client passes as the application but stands for process 1. It is turned away because
    // the process already watched, the test itself, is still running.
    EXPECT_FALSE(Send(Command({{"cmd", std::string("connect")}, {"pid", 1LL}}), Client(true, 1)));
}

TEST_F(Commands, CamerasAreCreatedReplacedAndDestroyed)
{
    // The resolutions 5, 4 and 2 are 1080p, 720p and 480p. No connect is sent first; create_device
    // does not depend on one.
    auto create = [&](const std::string& name, const std::string& uuid) {
        return Send(Command({{"cmd", std::string("create_device")},
                             {"name", name},
                             {"uuid", uuid},
                             {"resolutions", std::vector<long long>{5, 4, 2}}}));
    };
    ASSERT_TRUE(create("Cam A (Wireless)", "A"));
    ASSERT_TRUE(create("Cam B (Wireless)", "B"));
    EXPECT_EQ(m_Provider->deviceFor("A")->device->legacyDeviceID(), "A");
    // The same identifier again replaces the camera: no second device stays published.
    ASSERT_TRUE(create("Cam A again", "A"));
    // The replacement stands at the end of the list and does not take the place of the old camera:
    // A, B becomes B, A again.
    EXPECT_EQ(PublishedNames(), (std::vector<std::string>{"Cam B (Wireless)", "Cam A again"}));

    // Limits the check for an empty log to the next command, which succeeds although its uuid is
    // unknown.
    m_Log.Clear();
    EXPECT_TRUE(Send(Command({{"cmd", std::string("destroy_device")}, {"uuid", std::string("never")}})));
    EXPECT_EQ(m_Log.Text(), ""); // nothing to destroy, nothing said
    EXPECT_TRUE(Send(Command({{"cmd", std::string("destroy_device")}, {"uuid", std::string("B")}})));
    EXPECT_EQ(PublishedNames(), std::vector<std::string>{"Cam A again"});
    // Brings the number of cameras back to two, so that destroy_all_devices has more than one to
    // remove.
    ASSERT_TRUE(create("Cam C", "C"));
    EXPECT_TRUE(Send(Command({{"cmd", std::string("destroy_all_devices")}})));
    EXPECT_TRUE(PublishedNames().empty());
    EXPECT_EQ(m_Provider->deviceCount(), 0u);
}

TEST_F(Commands, TheApplicationsExitRemovesEveryCamera)
{
    ASSERT_TRUE(Send(Command({{"cmd", std::string("create_device")},
                              {"name", std::string("Cam")},
                              {"uuid", std::string("A")},
                              {"resolutions", std::vector<long long>{5}}})));
    // The test calls the notification itself, so no process has to end. No connect came before it,
    // and the camera is removed all the same.
    m_Provider->PidNotification(0);
    EXPECT_EQ(m_Provider->deviceCount(), 0u);
    EXPECT_TRUE(PublishedNames().empty());
    EXPECT_TRUE(m_Log.Contains("Application exited"));
}

TEST_F(Commands, ProviderProperties)
{
    const CMIOExtensionProviderProperties p =
        m_Provider->providerProperties(m_Provider->availableProperties());
    EXPECT_EQ(p.manufacturer(), std::optional<std::string>("Vendraco"));
    EXPECT_EQ(p.name(), std::optional<std::string>("PyxaWebcamProvider"));
    const CMIOExtensionPropertyState* cmd = p.stateFor(CMIOExtensionPropertyProvider_camera_cmd);
    // The type is checked before the cast below, because a static_cast to NSData would accept an
    // object of another class without complaint.
    ASSERT_TRUE(cmd && cmd->value() && cmd->value()->typeID() == CFDataGetTypeID());
    auto bytes = static_cast<const NSData*>(cmd->value().get());
    // The placeholder is raw data, so the text is built from pointer and length and not from a
    // terminated string.
    EXPECT_EQ(std::string(static_cast<const char*>(bytes->bytes()), bytes->length()),
              "This is not a property you are looking for");
    // A program outside a bundle has no versions: the version text is empty.
    const CMIOExtensionPropertyState* version = p.stateFor(CMIOExtensionPropertyProvider_version);
    ASSERT_TRUE(version && version->value() && version->value()->typeID() == CFStringGetTypeID());
    EXPECT_EQ(static_cast<const NSString*>(version->value().get())->utf8(), "");
}

// Equal formats collapse to one: 720p given twice yields one entry, and so do None and _count,
// which both come out as 0 x 0. An empty list still gives a camera, with streams that have no
// formats.
TEST(StreamFormats, OneFormatPerResolutionInOrder)
{
    struct Case
    {
        std::vector<VideoResolutionType> resolutions;
        std::vector<std::pair<int, int>> sizes;
    };
    const Case cases[] = {
        {{VideoResolutionType1080p, VideoResolutionType720p, VideoResolutionType480p},
         {{1920, 1080}, {1280, 720}, {848, 480}}},
        {{VideoResolutionType720p, VideoResolutionType720p}, {{1280, 720}}},
        {{VideoResolutionTypeNone, VideoResolutionType_count}, {{0, 0}}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        auto device = PyxaVirtualWebcamDeviceSource::Create("Cam", "uid", c.resolutions);
        ASSERT_TRUE(device);
        // Both streams must offer the same list; the casts to their common base let one loop check
        // the two.
        for (const auto& stream : {std::shared_ptr<PyxaVirtualWebcamStreamBase>(device->_streamSource),
                                   std::shared_ptr<PyxaVirtualWebcamStreamBase>(device->_streamSink)}) {
            const auto formats = stream->formats();
            // Stops the test on a different count, since the loop below indexes c.sizes by the
            // position in formats.
            ASSERT_EQ(formats.size(), c.sizes.size());
            for (size_t i = 0; i < formats.size(); ++i) {
                const CMVideoDimensions d =
                    CMVideoFormatDescriptionGetDimensions(formats[i]->formatDescription());
                EXPECT_EQ(d.width, c.sizes[i].first);
                EXPECT_EQ(d.height, c.sizes[i].second);
                EXPECT_EQ(CMFormatDescriptionGetMediaSubType(formats[i]->formatDescription()),
                          kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
                // A frame lasts 1001/30000 of a second, about 33.37 ms, which is 29.97 frames per
                // second.
                EXPECT_EQ(formats[i]->minFrameDuration().value, 1001);
                EXPECT_EQ(formats[i]->maxFrameDuration().timescale, 30000);
            }
        }
        EXPECT_EQ(device->_streamSource->stream->localizedName(), "Cam.Video.Source");
        EXPECT_EQ(device->_streamSink->stream->localizedName(), "Cam.Video.Sink");
    }
}

// Of 9 and 5 just the 5 survives, as 1080p. A 9 that was passed on as a value without a size would
// add a 0 x 0 format and make the count 2.
TEST(StreamFormats, ResolutionsAtEightOrAboveAreLeftOut)
{
    LogCapture log;
    auto provider = PyxaVirtualWebcamProviderSource::Create(nullptr);
    ASSERT_TRUE(provider->handleCommand(Command({{"cmd", std::string("create_device")},
                                                 {"name", std::string("Cam")},
                                                 {"uuid", std::string("A")},
                                                 {"resolutions", std::vector<long long>{9, 5}}})
                                            .get(),
                                        Client(true)));
    const auto formats = provider->deviceFor("A")->_streamSource->formats();
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(formats[0]->formatDescription()).height, 1080);
}

} // namespace
