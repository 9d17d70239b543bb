// The camera_sim program's command line as a user meets it, and what the camera says when DNS-SD
// refuses its announcement.

#include "camera_sim/camera/SimCamera.h"

#include <dnssd/ScriptedNetwork.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

namespace {

struct SRun
{
    // Stays -1 when the program did not start, ran out of time or crashed, so it matches none of
    // the exit codes expected here.
    int exitCode = -1;
    QString out;
    QString err;
};

SRun RunProgram(const QStringList& arguments)
{
    QProcess process;
    process.start(QString::fromUtf8(CAMERA_SIM_PATH), arguments);
    // The program gets end of file on its standard input, so a read there cannot hold the test up.
    process.closeWriteChannel();
    SRun run;
    // False after 60 seconds, and also when the program could not be started. Either way the run
    // goes back with empty output and -1.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

TEST(CameraSimCommandLine, HelpGoesToStandardOutput)
{
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        // Help comes after another option and its value, so it has to work at a later place on the
        // line too.
        const SRun run = RunProgram({"--name", "x", help});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.out.startsWith("usage: ")) << run.out.toStdString();
        EXPECT_TRUE(run.out.contains("--no-announce"));
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    }
}

// A mistake gets one line saying what is wrong and a hint, not the whole usage.
TEST(CameraSimCommandLine, MistakesGetOneLineAndAHint)
{
    // The cases cover an unknown option, a value missing at the end of the line, a port above
    // 65535, a word outside the listed choices and a fraction where a whole number is due.
    struct Case
    {
        QStringList arguments;
        const char* says;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--no-announce", "--pvtp-port"}, "--pvtp-port needs a value (N)"},
        {{"--pvtp-port", "70000"}, "bad value for --pvtp-port: '70000' (N)"},
        {{"--media", "vp9"}, "bad value for --media: 'vp9' (none|h264|h265)"},
        {{"--media-sync-marks", "2.5"}, "bad value for --media-sync-marks: '2.5' (N)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const SRun run = RunProgram(c.arguments);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        // The newline that ends the last line would otherwise add an empty third part.
        const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts);
        // ASSERT rather than EXPECT, because the checks below index both lines.
        ASSERT_EQ(lines.size(), 2) << run.err.toStdString();
        // Just the end is compared, which leaves the text before the colon free.
        EXPECT_TRUE(lines[0].endsWith(QString(": ") + c.says)) << lines[0].toStdString();
        EXPECT_TRUE(lines[1].contains("--help")) << lines[1].toStdString();
    }
}

// When DNS-SD refuses, the camera says why and how to go on.
TEST(CameraSimAnnouncement, RefusalSaysWhyAndHowToGoOn)
{
    // QCoreApplication keeps references to `argc` and `argv`, so they must live as long as it
    // does; all are static for that reason.
    static int argc = 1;
    static char name[] = "camera_sim_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    // Declared before the camera, so it is destroyed after it.
    dnssd::CScriptedNetwork network;
    network.FailNextStart("register", kDNSServiceErr_ServiceNotRunning);
    camera_sim::SSimCameraOptions options;
    camera_sim::CSimCamera camera(options, nullptr);
    std::string error;
    EXPECT_FALSE(camera.Start(error));
    EXPECT_NE(error.find("(avahi-daemon) is not running"), std::string::npos) << error;
    EXPECT_NE(error.find("start avahi-daemon, or run without the announcement (--no-announce)"),
              std::string::npos)
        << error;
}

} // namespace
