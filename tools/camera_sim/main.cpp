// camera_sim: the simulated camera. It announces itself by DNS-SD as a camera of one family and
// takes commands on its standard input, one per line ("help" lists them). It runs until "quit",
// SIGINT or SIGTERM, and withdraws its announcement on the way out.
//
// Each area of the camera adds its options to Options(), its commands to Commands() and its
// start-up to StartAreas().

#include "camera_sim/announce/SimAnnouncer.h"
#include "camera_sim/clock/ClockResponder.h"
#include "camera_sim/control/SimControlService.h"
#include "camera_sim/media/LiveMediaSource.h"
#include "camera_sim/pvtp/PvtpSimArea.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint16_t c_DefaultControlPort = 9000;

struct SOptions
{
    int family = 0;
    std::string name = "Pyxa Sim";
    bool announce = true;
    uint16_t controlPort = 0; // 0: the default, or the port an area's server chose
    std::vector<std::pair<std::string, std::string>> txt;
    bool clock = false; // answer the clock probe
    camera_sim::ClockResponderOptions clockOptions;
    bool pvtp = false; // send media
    camera_sim::SPvtpSenderOptions pvtpOptions;
    bool control = false; // serve the control protocol over TLS
    camera_sim::SSimBehaviour controlBehaviour;
    bool media = false; // stream live media while a client's session runs
    camera_sim::media::EVideoCodec mediaCodec = camera_sim::media::EVideoCodec::H264;
};

// The running camera, as the commands see it.
struct SSim
{
    SOptions options;
    std::unique_ptr<camera_sim::CSimAnnouncer> announcer;
    std::unique_ptr<camera_sim::CClockResponder> clock;
    std::unique_ptr<camera_sim::CPvtpSimArea> pvtp;
    std::unique_ptr<camera_sim::CSimControlService> control;
    std::unique_ptr<camera_sim::media::CLiveMediaSource> media;
    std::unique_ptr<QTimer> mediaTimer;
    int mediaStarts = 0;      // session starts the camera had seen when media last began
    uint64_t mediaHellos = 0; // receiver greetings the sender had seen then
};

struct SOption
{
    const char* name;
    const char* value; // null for a flag
    const char* help;
    std::function<bool(SOptions&, const std::string&)> apply;
};

struct SCommand
{
    const char* name;
    const char* help;
    std::function<void(SSim&, const std::string&)> run;
};

void Say(const std::string& line)
{
    std::cout << line << std::endl;
}

bool ParseNumber(const std::string& text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && !*end;
}

bool ParseMicroseconds(const std::string& text, uint32_t& us)
{
    double v = 0;
    if (!ParseNumber(text, v) || v < 0 || v > 10e6)
        return false;
    us = uint32_t(v);
    return true;
}

bool ParsePort(const std::string& text, uint16_t& port)
{
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end || v > 65535)
        return false;
    port = uint16_t(v);
    return true;
}

std::vector<SOption> Options()
{
    return {
        {"--family", "pyxa|tallyset|ostrek", "camera family (default pyxa)",
         [](SOptions& o, const std::string& v) {
             return camera_sim::CSimAnnouncer::ParseFamily(v, o.family);
         }},
        {"--name", "NAME", "DNS-SD instance name and display name",
         [](SOptions& o, const std::string& v) {
             o.name = v;
             return !v.empty() && v.size() <= 63;
         }},
        {"--no-announce", nullptr, "do not announce by DNS-SD",
         [](SOptions& o, const std::string&) {
             o.announce = false;
             return true;
         }},
        {"--control-port", "N", "control port to announce",
         [](SOptions& o, const std::string& v) { return ParsePort(v, o.controlPort); }},
        {"--txt", "KEY=VALUE", "announce this TXT key as well (repeatable)",
         [](SOptions& o, const std::string& v) {
             const size_t eq = v.find('=');
             if (eq == 0 || eq == std::string::npos)
                 return false;
             o.txt.emplace_back(v.substr(0, eq), v.substr(eq + 1));
             return true;
         }},
        {"--sync-port", "N", "answer the clock probe on this UDP port (0: any free one)",
         [](SOptions& o, const std::string& v) {
             o.clock = true;
             return ParsePort(v, o.clockOptions.port);
         }},
        {"--clock-offset-ms", "MS", "camera clock ahead of the host by this much",
         [](SOptions& o, const std::string& v) {
             double ms = 0;
             if (!ParseNumber(v, ms) || std::fabs(ms) > 1e12)
                 return false;
             o.clockOptions.offsetNs = int64_t(ms * 1e6);
             return true;
         }},
        {"--clock-drift-ppm", "PPM", "camera clock faster by this many parts per million",
         [](SOptions& o, const std::string& v) {
             return ParseNumber(v, o.clockOptions.driftPpm) && std::fabs(o.clockOptions.driftPpm) < 1e5;
         }},
        {"--clock-delay-us", "US", "clock answers leave after this delay (default 200)",
         [](SOptions& o, const std::string& v) { return ParseMicroseconds(v, o.clockOptions.delayUs); }},
        {"--clock-jitter-us", "US", "plus up to this much at random",
         [](SOptions& o, const std::string& v) { return ParseMicroseconds(v, o.clockOptions.jitterUs); }},
        {"--pvtp-port", "N", "send media on this UDP port (0: any free one)",
         [](SOptions& o, const std::string& v) {
             o.pvtp = true;
             return ParsePort(v, o.pvtpOptions.port);
         }},
        {"--pvtp-profile", "SPEC",
         "variant=0|1,widths=W1.W2.W3.W4,stats,codec=XXXX,reports,payload=N,bad-magic,zero-rates",
         [](SOptions& o, const std::string& v) { return camera_sim::ParsePvtpProfile(v, o.pvtpOptions); }},
        {"--serve-control", nullptr, "serve the control protocol over TLS on --control-port (0: any free one)",
         [](SOptions& o, const std::string&) {
             o.control = true;
             return true;
         }},
        {"--password", "PASSWORD", "the camera wants this password",
         [](SOptions& o, const std::string& v) {
             o.controlBehaviour.password = QString::fromStdString(v);
             return true;
         }},
        {"--media", "none|h264|h265",
         "while a client's media session runs, send it the live test picture and tone (needs "
         "--serve-control; default none)",
         [](SOptions& o, const std::string& v) {
             using camera_sim::media::EVideoCodec;
             if (v != "none" && v != "h264" && v != "h265")
                 return false;
             o.media = v != "none";
             o.mediaCodec = v == "h265" ? EVideoCodec::H265 : EVideoCodec::H264;
             o.pvtp = o.pvtp || o.media; // on --pvtp-port, or any free port
             o.clock = o.clock || o.media;
             return true;
         }},
    };
}

void Usage(const char* program)
{
    std::cerr << "usage: " << program << " [options]\n";
    for (const SOption& o : Options())
        std::cerr << "  " << o.name << (o.value ? std::string(" ") + o.value : std::string()) << "\n      "
                  << o.help << "\n";
}

bool ParseArguments(int argc, char** argv, SOptions& options)
{
    const std::vector<SOption> table = Options();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return false;
        const SOption* match = nullptr;
        for (const SOption& o : table)
            if (arg == o.name)
                match = &o;
        if (!match) {
            std::cerr << "unknown option: " << arg << "\n";
            return false;
        }
        std::string value;
        if (match->value) {
            if (++i >= argc) {
                std::cerr << arg << " needs a value\n";
                return false;
            }
            value = argv[i];
        }
        if (!match->apply(options, value)) {
            std::cerr << "bad value for " << arg << ": " << value << "\n";
            return false;
        }
    }
    return true;
}

std::vector<SCommand> Commands()
{
    return {
        {"txt", "KEY=VALUE  set a TXT key and send the record",
         [](SSim& sim, const std::string& arg) {
             const size_t eq = arg.find('=');
             if (!sim.announcer || eq == 0 || eq == std::string::npos)
                 return Say("error: txt KEY=VALUE");
             sim.announcer->SetTxt(arg.substr(0, eq), arg.substr(eq + 1));
             QString error;
             Say(sim.announcer->UpdateTxt(&error) ? "updated" : "error: " + error.toStdString());
         }},
        {"untxt", "KEY  remove a TXT key and send the record",
         [](SSim& sim, const std::string& arg) {
             if (!sim.announcer)
                 return Say("error: not announcing");
             sim.announcer->RemoveTxt(arg);
             QString error;
             Say(sim.announcer->UpdateTxt(&error) ? "updated" : "error: " + error.toStdString());
         }},
        {"withdraw", "withdraw the announcement",
         [](SSim& sim, const std::string&) {
             if (sim.announcer)
                 sim.announcer->Withdraw();
             Say("withdrawn");
         }},
        {"announce", "announce again",
         [](SSim& sim, const std::string&) {
             QString error;
             if (!sim.announcer || !sim.announcer->Announce(&error))
                 Say("error: " + error.toStdString());
         }},
        {"clock-step", "MS  the camera clock jumps by MS milliseconds (negative: back)",
         [](SSim& sim, const std::string& arg) {
             double ms = 0;
             if (!sim.clock || !ParseNumber(arg, ms))
                 return Say("error: clock-step MS (needs --sync-port)");
             sim.clock->Clock().AddStep(0, int64_t(ms * 1e6));
             Say("stepped");
         }},
        {"clock-answers",
         "normal|short|long|empty|no-timestamp|unknown-id|silent  shape of the clock answers",
         [](SSim& sim, const std::string& arg) {
             using camera_sim::EReplyShape;
             const std::pair<const char*, EReplyShape> shapes[] = {{"normal", EReplyShape::Normal},
                                                                   {"short", EReplyShape::Short},
                                                                   {"long", EReplyShape::Long},
                                                                   {"empty", EReplyShape::Empty},
                                                                   {"no-timestamp", EReplyShape::NoTimestamp},
                                                                   {"unknown-id", EReplyShape::UnknownId}};
             if (!sim.clock)
                 return Say("error: no clock responder (needs --sync-port)");
             sim.clock->SetSilent(arg == "silent");
             for (const auto& s : shapes)
                 if (arg == s.first)
                     sim.clock->SetShape(s.second);
             Say("clock answers " + arg);
         }},
        {"clock-close", "close the clock-probe port",
         [](SSim& sim, const std::string&) {
             if (sim.clock)
                 sim.clock->ClosePort();
             Say("clock port closed");
         }},
        {"pvtp-stream", "SECONDS  send synthetic video and audio at 30 frames per second",
         [](SSim& sim, const std::string& arg) {
             double s = 0;
             if (!sim.pvtp || !ParseNumber(arg, s) || !sim.pvtp->Stream(s))
                 return Say("error: pvtp-stream SECONDS (needs --pvtp-port, a greeting receiver, no running stream)");
             Say("streaming");
         }},
        {"pvtp-hostile", "oversize|flood|long-record|second-port|empty  send hostile media datagrams",
         [](SSim& sim, const std::string& arg) {
             Say(sim.pvtp && sim.pvtp->Hostile(arg) ? "sent" : "error: pvtp-hostile KIND (needs --pvtp-port)");
         }},
        {"pvtp-status", "counters of the media sender",
         [](SSim& sim, const std::string&) { Say(sim.pvtp ? sim.pvtp->Status() : "error: needs --pvtp-port"); }},
        {"control", "close|silent|answer|whole|fragmented|coalesced|new-certificate|status  control faults",
         [](SSim& sim, const std::string& arg) {
             if (!sim.control)
                 return Say("error: needs --serve-control");
             camera_sim::SSimBehaviour b = sim.control->Behaviour();
             if (arg == "close") {
                 sim.control->CloseConnections();
             } else if (arg == "silent" || arg == "answer") {
                 b.answerPings = arg == "answer";
             } else if (arg == "whole" || arg == "fragmented" || arg == "coalesced") {
                 b.writeMode = arg == "whole"        ? camera_sim::kWriteWhole
                               : arg == "fragmented" ? camera_sim::kWriteFragmented
                                                     : camera_sim::kWriteCoalesced;
             } else if (arg == "new-certificate") {
                 QString error;
                 if (!sim.control->PresentNewCertificate(error))
                     return Say("error: " + error.toStdString());
             } else if (arg == "status") {
                 return Say("connections " + std::to_string(sim.control->ConnectionCount()) + ", commands " +
                            std::to_string(sim.control->Commands().size()) + ", streaming " +
                            (sim.control->IsStreaming() ? "yes" : "no") + ", pin " +
                            sim.control->CertificatePin().toHex().toStdString());
             } else {
                 return Say("error: unknown control fault " + arg);
             }
             sim.control->SetBehaviour(b);
             Say("control " + arg);
         }},
        {"control-error", "authorize CODE|waits N|encoder N ENC  camera errors (2, 101, 89 ...)",
         [](SSim& sim, const std::string& arg) {
             if (!sim.control)
                 return Say("error: needs --serve-control");
             camera_sim::SSimBehaviour b = sim.control->Behaviour();
             int first = 0, second = 0;
             char what[16] = {};
             const int n = std::sscanf(arg.c_str(), "%15s %d %d", what, &first, &second);
             if (n >= 2 && std::string(what) == "authorize")
                 b.authorizeError = first;
             else if (n >= 2 && std::string(what) == "waits")
                 b.authorizeWaits = first;
             else if (n == 3 && std::string(what) == "encoder")
                 b.encoderMismatches = first, b.actualEncoder = second;
             else
                 return Say("error: control-error authorize CODE|waits N|encoder N ENC");
             sim.control->SetBehaviour(b);
             Say("control-error " + arg);
         }},
        {"control-notify", "NAME  send the notification of this name",
         [](SSim& sim, const std::string& arg) {
             if (!sim.control || arg.empty() || arg.find('"') != std::string::npos || arg.find('\\') != std::string::npos)
                 return Say("error: control-notify NAME (needs --serve-control)");
             sim.control->SendNotification(QByteArray("{\"command\":\"") + arg.c_str() + "\"}");
             Say("sent");
         }},
        {"quit", "withdraw and end", [](SSim&, const std::string&) { QCoreApplication::quit(); }},
        {"help", "list the commands",
         [](SSim&, const std::string&) {
             for (const SCommand& c : Commands())
                 Say(std::string(c.name) + " " + c.help);
         }},
    };
}

void RunCommand(SSim& sim, const std::string& line)
{
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (name.empty())
        return;
    for (const SCommand& c : Commands()) {
        if (name == c.name) {
            c.run(sim, arg);
            return;
        }
    }
    Say("error: unknown command " + name);
}

// Live media follows the client's session: it begins once the client's receiver greeted the
// sender anew, and ends when the session stops or its connection closes.
void FollowSession(SSim& sim)
{
    using namespace camera_sim::media;
    camera_sim::CPvtpSender& sender = sim.pvtp->Sender();
    const QString startName = sim.control->Family() == camera_sim::ESimFamily::Ostrek
                                  ? QStringLiteral("start_composite_session")
                                  : QStringLiteral("start_web_session");
    const int starts = sim.control->CommandCount(startName);
    const bool session = sim.control->IsStreaming();
    const bool newSession = session && starts != sim.mediaStarts;
    if (sim.media && (!session || newSession)) {
        sim.media.reset();
        Say("media stopped");
    }
    const uint64_t hellos = sender.Counters().hellos;
    if (!newSession || hellos == sim.mediaHellos || !sender.WaitConnected(std::chrono::milliseconds(0)))
        return;
    sim.mediaStarts = starts;
    sim.mediaHellos = hellos;

    // The picture size the client asked for, when it is one the encoder takes.
    SVideoEncoderConfig video;
    video.codec = sim.options.mediaCodec;
    const auto commands = sim.control->Commands(startName);
    const QJsonObject start =
        commands.empty() ? QJsonObject() : QJsonDocument::fromJson(commands.back().json).object();
    const int width = start.value("video_width").toInt(), height = start.value("video_height").toInt();
    if (width >= 16 && width <= 3840 && height >= 16 && height <= 2160 && width % 2 == 0 && height % 2 == 0) {
        video.width = width;
        video.height = height;
    }
    const pvtp::SSessionDescription& d = sim.options.pvtpOptions.description;
    try {
        sim.media = std::make_unique<CLiveMediaSource>(
            video, int(d.audioRateNumerator), int(d.channels),
            [&sender](const SAccessUnit& au) {
                sender.SendFrame(camera_sim::CPvtpSender::kVideo, au.keyFrame, au.timestamp, au.data);
            },
            [&sender](const SAudioPacket& p) {
                sender.SendFrame(camera_sim::CPvtpSender::kAudio, true, p.timestamp, p.data);
            });
    } catch (const std::exception& e) {
        return Say(std::string("error: media: ") + e.what());
    }
    sender.StartSession(camera_sim::CPvtpSender::kVideo, uint32_t(starts) * 2);
    sender.StartSession(camera_sim::CPvtpSender::kAudio, uint32_t(starts) * 2 + 1);
    sim.media->Start();
    Say("media started, " + std::string(video.codec == EVideoCodec::H265 ? "h265 " : "h264 ") +
        std::to_string(video.width) + "x" + std::to_string(video.height));
}

// Areas that serve something start here, before the announcement, and may set the port to
// announce.
bool StartAreas(SSim& sim)
{
    if (sim.options.media && !sim.options.control) {
        std::cerr << "--media needs --serve-control\n";
        return false;
    }
    if (sim.options.clock) {
        try {
            sim.clock = std::make_unique<camera_sim::CClockResponder>(sim.options.clockOptions);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return false;
        }
        Say("clock probe on port " + std::to_string(sim.clock->GetPort()));
    }
    if (sim.options.pvtp) {
        if (sim.options.media)
            sim.options.pvtpOptions.description.codec =
                sim.options.mediaCodec == camera_sim::media::EVideoCodec::H265 ? pvtp::kCodecH265
                                                                               : pvtp::kCodecH264;
        try {
            sim.pvtp = std::make_unique<camera_sim::CPvtpSimArea>(sim.options.pvtpOptions);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return false;
        }
        Say("media on port " + std::to_string(sim.pvtp->Port()));
    }
    if (sim.options.control) {
        static const camera_sim::ESimFamily families[] = {camera_sim::ESimFamily::Pyxa,
                                                          camera_sim::ESimFamily::Tallyset,
                                                          camera_sim::ESimFamily::Ostrek};
        sim.control = std::make_unique<camera_sim::CSimControlService>(families[sim.options.family % 3],
                                                                       QString::fromStdString(sim.options.name));
        // The start of a session names the ports this camera really serves.
        if (sim.clock)
            sim.options.controlBehaviour.syncCameraPort = sim.clock->GetPort();
        if (sim.pvtp)
            sim.options.controlBehaviour.pvtpPort = sim.pvtp->Port();
        sim.control->SetBehaviour(sim.options.controlBehaviour);
        QString error;
        if (!sim.control->Start(error, sim.options.controlPort)) {
            std::cerr << "control service: " << error.toStdString() << "\n";
            return false;
        }
        sim.options.controlPort = sim.control->Port();
        Say("control service on port " + std::to_string(sim.options.controlPort) + ", certificate pin " +
            sim.control->CertificatePin().toHex().toStdString());
    }
    if (sim.options.media) {
        sim.mediaTimer = std::make_unique<QTimer>();
        QObject::connect(sim.mediaTimer.get(), &QTimer::timeout, [&sim] { FollowSession(sim); });
        sim.mediaTimer->start(50);
    }
    return true;
}

bool StartAnnouncement(SSim& sim)
{
    if (!sim.options.announce)
        return true;
    const uint16_t port = sim.options.controlPort ? sim.options.controlPort : c_DefaultControlPort;
    sim.announcer = std::make_unique<camera_sim::CSimAnnouncer>(sim.options.family, sim.options.name, port);
    for (const auto& kv : sim.options.txt)
        sim.announcer->SetTxt(kv.first, kv.second);
    QObject::connect(sim.announcer.get(), &camera_sim::CSimAnnouncer::Announced,
                     [](QString name) { Say("announced " + name.toStdString()); });
    QObject::connect(sim.announcer.get(), &camera_sim::CSimAnnouncer::Failed,
                     [](int err) { Say("error: DNS-SD " + std::to_string(err)); });
    QString error;
    if (!sim.announcer->Announce(&error)) {
        std::cerr << error.toStdString() << "\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    SSim sim;
    if (!ParseArguments(argc, argv, sim.options)) {
        Usage(argv[0]);
        return 2;
    }

    // SIGINT and SIGTERM end the event loop, so that the announcement is withdrawn.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int sigFd = signalfd(-1, &mask, SFD_CLOEXEC);

    QCoreApplication app(argc, argv);
    QSocketNotifier signalNotifier(sigFd, QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[4096];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
        if (n <= 0) {
            input.setEnabled(false); // no more commands; keep running until a signal
            return;
        }
        pending.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            RunCommand(sim, line);
        }
        if (pending.size() > 65536)
            pending.clear(); // a line that long is no command
    });

    // The areas end while the application object still exists, also when one failed to start:
    // the control service's thread needs the event loop machinery to shut down.
    const int rc = StartAreas(sim) && StartAnnouncement(sim) ? app.exec() : 1;
    sim.mediaTimer.reset();
    sim.media.reset();
    sim.announcer.reset();
    sim.control.reset();
    close(sigFd);
    return rc;
}
