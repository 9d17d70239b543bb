// camera_sim: the simulated camera's command line. The camera itself (CSimCamera) announces
// itself by DNS-SD as a camera of one family and serves what the options ask for; this program
// turns the options into its settings and takes commands on its standard input, one per line
// ("help" lists them). It runs until "quit", SIGINT or SIGTERM, and withdraws its announcement on
// the way out.
//
// Each area of the camera adds its options to Options() and its commands to Commands().

#include "camera_sim/camera/SimCamera.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using SOptions = camera_sim::SSimCameraOptions;
using SSim = camera_sim::CSimCamera;

// One row of the option table. ParseArguments compares name with the whole argument, so a value
// must be an argument of its own: --control-port 80 is understood, --control-port=80 is refused as
// unknown.
struct SOption
{
    const char* name;
    // Besides standing in the help and the error texts, a non-null value makes ParseArguments take
    // the next argument as it is, even one that begins with two dashes.
    const char* value; // null for a flag
    const char* help;
    std::function<bool(SOptions&, const std::string&)> apply;
};

// One row of the command table. RunCommand passes run what follows the first space, untrimmed and
// possibly empty, so checking it is left to the handler.
struct SCommand
{
    const char* name;
    const char* help;
    std::function<void(SSim&, const std::string&)> run;
};

// Lines come from the command reader and from the camera's own threads.
void Say(const std::string& line)
{
    // The mutex is static so that callers on different threads share it and their lines do not
    // mix. std::endl flushes, so a program reading through a pipe gets each reply at once.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << line << std::endl;
}

// Succeeds only when strtod consumes the whole text: 1.5 passes, 1.5x stops at the x and fails,
// and so does an empty string. Ranges are the caller's to check, and value is overwritten on
// failure too, with 1.5 for 1.5x.
bool ParseNumber(const std::string& text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && !*end;
}

// Accepts 0 to 10 seconds and cuts fractions, so 250.7 gives 250. The upper limit also keeps the
// cast within 32 bits; us stays untouched on failure.
bool ParseMicroseconds(const std::string& text, uint32_t& us)
{
    double v = 0;
    if (!ParseNumber(text, v) || v < 0 || v > 10e6)
        return false;
    us = uint32_t(v);
    return true;
}

// Base 10 keeps 010 at ten rather than octal eight. A number too big for strtoul comes back as its
// largest value and fails the range check, as does -1, which wraps round to it. Zero passes, since
// several options use it for any free port.
bool ParsePort(const std::string& text, uint16_t& port)
{
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end || v > 65535)
        return false;
    port = uint16_t(v);
    return true;
}

// Builds the table anew on each call, in the order the help prints it. The functions capture
// nothing and write only to the SOptions they are given, so a new row here is enough for both
// parsing and help. A repeated option is applied again: --name overwrites, --txt appends.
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
             // A DNS-SD instance name is a single DNS label, which holds at most 63 bytes. The
             // size counts UTF-8 bytes, so 32 letters of two bytes each are already too many.
             return !v.empty() && v.size() <= 63;
         }},
        {"--no-announce", nullptr, "do not announce by DNS-SD",
         [](SOptions& o, const std::string&) {
             o.announce = false;
             return true;
         }},
        {"--control-port", "N", "control port to announce",
         [](SOptions& o, const std::string& v) { return ParsePort(v, o.controlPort); }},
        {"--control-address", "ADDR", "serve the control protocol on this address (default 127.0.0.1)",
         [](SOptions& o, const std::string& v) {
             o.controlAddress = v;
             return true;
         }},
        {"--media-address", "ADDR",
         "send media and answer the clock probe on this address (default 127.0.0.1)",
         [](SOptions& o, const std::string& v) {
             o.pvtpOptions.address = v;
             o.clockOptions.address = v;
             return true;
         }},
        {"--txt", "KEY=VALUE", "announce this TXT key as well (repeatable)",
         [](SOptions& o, const std::string& v) {
             // Splits at the first equals sign, so a=b=c gives the key a and the value b=c. An
             // empty value (a=) is accepted, an empty key (=b) is not.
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
             // The limit of 1e12 ms is 1e18 ns, which still fits the signed 64-bit offset; 2.5 ms
             // becomes 2500000 ns. Negative values put the camera clock behind the host.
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
        {"--serve-control", nullptr,
         "serve the control protocol over TLS on --control-port (0: any free one)",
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
             // Live media brings the sender and the clock responder with it, without touching
             // their ports. The or keeps what --pvtp-port or --sync-port asked for, whichever
             // comes first on the command line.
             o.pvtp = o.pvtp || o.media; // on --pvtp-port, or any free port
             o.clock = o.clock || o.media;
             return true;
         }},
        {"--media-camera-time", nullptr,
         "media time stamps count on the camera clock that the clock probe reads, with its offset and "
         "drift (default: from 0 at the nominal rates)",
         [](SOptions& o, const std::string&) {
             o.mediaOnCameraClock = true;
             return true;
         }},
        {"--media-sync-marks", "N",
         "every N pictures the tone falls silent for 10 ms from the sample taken with that picture, "
         "for a client to measure how sound and picture line up (default 0: a steady tone)",
         [](SOptions& o, const std::string& v) {
             double n = 0;
             // Marks count whole pictures, so 2.5 is refused; the limit keeps the cast in range.
             // At 30 pictures a second, 30 gives one silence per second, and 0 leaves the marks
             // off.
             if (!ParseNumber(v, n) || n < 0 || n > 1e6 || n != std::floor(n))
                 return false;
             o.syncMarks.everyPictures = uint32_t(n);
             return true;
         }},
    };
}

void Usage(const char* program)
{
    std::cout << "usage: " << program << " [options]\n";
    for (const SOption& o : Options())
        std::cout << "  " << o.name << (o.value ? std::string(" ") + o.value : std::string()) << "\n      "
                  << o.help << "\n";
}

enum class EParsed
{
    Run,
    Help,
    Error
};

// An error is one line on standard error, with where to read more.
EParsed Refuse(const char* program, const std::string& line)
{
    std::cerr << program << ": " << line << "\nTry '" << program << " --help' for the options.\n";
    return EParsed::Error;
}

// Works from left to right and stops at the first problem or help request, so --help before a
// wrong option prints the help, and after it the error. Each option is applied as soon as it is
// met.
EParsed ParseArguments(int argc, char** argv, SOptions& options)
{
    // match points into this vector, so one copy has to live through the whole loop.
    const std::vector<SOption> table = Options();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return EParsed::Help;
        const SOption* match = nullptr;
        for (const SOption& o : table)
            if (arg == o.name)
                match = &o;
        if (!match)
            return Refuse(argv[0], "unknown option " + arg);
        std::string value;
        if (match->value) {
            if (++i >= argc)
                return Refuse(argv[0], arg + " needs a value (" + match->value + ")");
            value = argv[i];
        }
        if (!match->apply(options, value))
            return Refuse(argv[0],
                          "bad value for " + arg + ": '" + value + "'" +
                              (match->value ? std::string(" (") + match->value + ")" : std::string()));
    }
    return EParsed::Run;
}

// Announcer(), Clock(), Pvtp() and Control() may be null, and a handler must test the one it uses
// before calling it. The handlers run on the main thread, called from the input notifier by way of
// RunCommand. Each call builds a new table, in the order that help prints.
std::vector<SCommand> Commands()
{
    return {
        {"txt", "KEY=VALUE  set a TXT key and send the record",
         [](SSim& sim, const std::string& arg) {
             const size_t eq = arg.find('=');
             if (!sim.Announcer() || eq == 0 || eq == std::string::npos)
                 return Say("error: txt KEY=VALUE");
             sim.Announcer()->SetTxt(arg.substr(0, eq), arg.substr(eq + 1));
             QString error;
             Say(sim.Announcer()->UpdateTxt(&error) ? "updated" : "error: " + error.toStdString());
         }},
        {"untxt", "KEY  remove a TXT key and send the record",
         [](SSim& sim, const std::string& arg) {
             if (!sim.Announcer())
                 return Say("error: not announcing");
             sim.Announcer()->RemoveTxt(arg);
             QString error;
             Say(sim.Announcer()->UpdateTxt(&error) ? "updated" : "error: " + error.toStdString());
         }},
        {"withdraw", "withdraw the announcement",
         [](SSim& sim, const std::string&) {
             if (sim.Announcer())
                 sim.Announcer()->Withdraw();
             Say("withdrawn");
         }},
        {"announce", "announce again",
         [](SSim& sim, const std::string&) {
             QString error;
             if (!sim.Announcer() || !sim.Announcer()->Announce(&error))
                 Say("error: " + error.toStdString());
         }},
        {"clock-step", "MS  the camera clock jumps by MS milliseconds (negative: back)",
         [](SSim& sim, const std::string& arg) {
             double ms = 0;
             if (!sim.Clock() || !ParseNumber(arg, ms))
                 return Say("error: clock-step MS (needs --sync-port)");
             sim.Clock()->Clock().AddStep(0, int64_t(ms * 1e6));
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
             if (!sim.Clock())
                 return Say("error: no clock responder (needs --sync-port)");
             // Silence is a switch apart from the shape: any word but silent turns it off, while
             // silent matches no row below and so keeps the shape set before.
             sim.Clock()->SetSilent(arg == "silent");
             for (const auto& s : shapes)
                 if (arg == s.first)
                     sim.Clock()->SetShape(s.second);
             Say("clock answers " + arg);
         }},
        {"clock-close", "close the clock-probe port",
         [](SSim& sim, const std::string&) {
             if (sim.Clock())
                 sim.Clock()->ClosePort();
             Say("clock port closed");
         }},
        {"pvtp-stream", "SECONDS  send synthetic video and audio at 30 frames per second",
         [](SSim& sim, const std::string& arg) {
             double s = 0;
             if (!sim.Pvtp() || !ParseNumber(arg, s) || !sim.Pvtp()->Stream(s))
                 return Say("error: pvtp-stream SECONDS (needs --pvtp-port, a greeting receiver, no running "
                            "stream)");
             Say("streaming");
         }},
        {"pvtp-hostile", "oversize|flood|long-record|second-port|empty  send hostile media datagrams",
         [](SSim& sim, const std::string& arg) {
             Say(sim.Pvtp() && sim.Pvtp()->Hostile(arg) ? "sent"
                                                        : "error: pvtp-hostile KIND (needs --pvtp-port)");
         }},
        {"pvtp-status", "counters of the media sender",
         [](SSim& sim, const std::string&) {
             Say(sim.Pvtp() ? sim.Pvtp()->Status() : "error: needs --pvtp-port");
         }},
        {"control", "close|silent|answer|whole|fragmented|coalesced|new-certificate|status  control faults",
         [](SSim& sim, const std::string& arg) {
             if (!sim.Control())
                 return Say("error: needs --serve-control");
             // A copy to change and hand back whole through SetBehaviour, so the settings a
             // command does not name keep their values. media-port and control-error work the same
             // way.
             camera_sim::SSimBehaviour b = sim.Control()->Behaviour();
             if (arg == "close") {
                 sim.Control()->CloseConnections();
             } else if (arg == "silent" || arg == "answer") {
                 b.answerPings = arg == "answer";
             } else if (arg == "whole" || arg == "fragmented" || arg == "coalesced") {
                 b.writeMode = arg == "whole"        ? camera_sim::kWriteWhole
                               : arg == "fragmented" ? camera_sim::kWriteFragmented
                                                     : camera_sim::kWriteCoalesced;
             } else if (arg == "new-certificate") {
                 QString error;
                 if (!sim.Control()->PresentNewCertificate(error))
                     return Say("error: " + error.toStdString());
             } else if (arg == "status") {
                 return Say("connections " + std::to_string(sim.Control()->ConnectionCount()) +
                            ", commands " + std::to_string(sim.Control()->Commands().size()) +
                            ", streaming " + (sim.Control()->IsStreaming() ? "yes" : "no") + ", pin " +
                            sim.Control()->CertificatePin().toHex().toStdString());
             } else {
                 return Say("error: unknown control fault " + arg);
             }
             sim.Control()->SetBehaviour(b);
             Say("control " + arg);
         }},
        {"media-port", "PORT  start results name this media port (a relay in front of the sender)",
         [](SSim& sim, const std::string& arg) {
             uint16_t port = 0;
             // ParsePort lets 0 through for options that mean any free port, but a start result
             // has to name a real one.
             if (!sim.Control() || !ParsePort(arg, port) || port == 0)
                 return Say("error: media-port PORT (needs --serve-control)");
             camera_sim::SSimBehaviour b = sim.Control()->Behaviour();
             b.pvtpPort = port;
             sim.Control()->SetBehaviour(b);
             Say("media port " + arg);
         }},
        {"control-error", "authorize CODE|waits N|encoder N ENC  camera errors (2, 101, 89 ...)",
         [](SSim& sim, const std::string& arg) {
             if (!sim.Control())
                 return Say("error: needs --serve-control");
             camera_sim::SSimBehaviour b = sim.Control()->Behaviour();
             int first = 0, second = 0;
             char what[16] = {};
             // %15s leaves room for the terminating zero in what. n counts the fields read: waits
             // 3 gives 2 and is enough, while encoder 2 also gives 2 and is refused, because it
             // needs the encoder's number as well.
             const int n = std::sscanf(arg.c_str(), "%15s %d %d", what, &first, &second);
             if (n >= 2 && std::string(what) == "authorize")
                 b.authorizeError = first;
             else if (n >= 2 && std::string(what) == "waits")
                 b.authorizeWaits = first;
             else if (n == 3 && std::string(what) == "encoder")
                 b.encoderMismatches = first, b.actualEncoder = second;
             else
                 return Say("error: control-error authorize CODE|waits N|encoder N ENC");
             sim.Control()->SetBehaviour(b);
             Say("control-error " + arg);
         }},
        {"control-notify", "NAME  send the notification of this name",
         [](SSim& sim, const std::string& arg) {
             // The name is pasted into a JSON string without escaping, so a quote would end that
             // string and a backslash would start an escape; names with either are refused.
             if (!sim.Control() || arg.empty() || arg.find('"') != std::string::npos ||
                 arg.find('\\') != std::string::npos)
                 return Say("error: control-notify NAME (needs --serve-control)");
             sim.Control()->SendNotification(QByteArray("{\"command\":\"") + arg.c_str() + "\"}");
             Say("sent");
         }},
        {"quit", "withdraw and end", [](SSim&, const std::string&) { QCoreApplication::quit(); }},
        {"help", "list the commands",
         [](SSim&, const std::string&) {
             // Calling Commands() from one of its own rows does not recurse: this runs when help
             // is typed, and only builds a second table.
             for (const SCommand& c : Commands())
                 Say(std::string(c.name) + " " + c.help);
         }},
    };
}

// Splits at the first space: the line txt a=b c runs txt with the argument a=b c. Further spaces
// stay in the argument, and a line without a space is all name.
void RunCommand(SSim& sim, const std::string& line)
{
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
    // Blank lines, and lines that begin with a space, get no reply.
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

} // namespace

// Exit codes: 0 after help or quit, 1 when the camera does not start, 2 for bad arguments. The
// order matters: arguments are checked before anything is started, signals are blocked before the
// camera can start threads, and the camera is destroyed before app.
int main(int argc, char** argv)
{
    SOptions options;
    switch (ParseArguments(argc, argv, options)) {
    case EParsed::Help:
        Usage(argv[0]);
        return 0;
    case EParsed::Error:
        return 2;
    case EParsed::Run:
        break;
    }

    // SIGINT and SIGTERM end the event loop, so that the announcement is withdrawn.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // Blocked signals stay pending for the signalfd instead of killing the process. Threads
    // inherit the mask of their creator, so this must come before any are started; an unblocked
    // thread could take SIGTERM with its default action and end the program with the announcement
    // still up.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int sigFd = signalfd(-1, &mask, SFD_CLOEXEC);

    QCoreApplication app(argc, argv);
    QSocketNotifier signalNotifier(sigFd, QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });

    // Stays 1 when Start fails; otherwise exec's result replaces it, 0 after a quit.
    int rc = 1;
    {
        // The camera ends while the application object still exists, also when it failed to
        // start: the control service's thread needs the event loop machinery to shut down.
        SSim sim(options, Say);
        // Holds an unfinished line between reads. sim and pending are declared before input, whose
        // handler refers to them, so that they are destroyed after it.
        std::string pending;
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, [&] {
            char buf[4096];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
            // At end of input the descriptor stays readable, so an enabled notifier would fire
            // without pause. A last line without a newline is left in pending and not run.
            if (n <= 0) {
                input.setEnabled(false); // no more commands; keep running until a signal
                return;
            }
            pending.append(buf, size_t(n));
            size_t nl;
            // A read may hold several lines or part of one. After txt a=b, a newline and qu, the
            // first command runs and qu waits for the next read to bring the rest. Lines behind a
            // quit in the same read still run, since quit only asks the loop to end.
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                RunCommand(sim, line);
            }
            // Measured after the complete lines are taken out, so many short commands pasted at
            // once do not count towards the limit.
            if (pending.size() > 65536)
                pending.clear(); // a line that long is no command
        });
        std::string error;
        if (sim.Start(error))
            rc = app.exec();
        else
            std::cerr << argv[0] << ": " << error << "\n";
    }
    close(sigFd);
    return rc;
}
