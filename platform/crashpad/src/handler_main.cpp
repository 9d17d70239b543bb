/*
 * Runs the handler process that a client starts beside itself: it checks the command line, opens
 * the report database, tells the client it is ready and then waits for the client to go away.
 * HandlerMain drives this in a fixed order, with Parse filling an SOptions that the later checks
 * read. The connected socket inherited as --handshake-fd carries the ready byte one way and, by
 * closing, signals the end of either process to the other. Reports are written by the client
 * itself in its signal handler, so no crash data passes through here.
 */
#include "handler/handler_main.h"

#include "client/crash_report_database.h"
#include "tools/tool_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace crashpad {

namespace {

struct SOptions
{
    std::string database;
    // Kept only so that HandlerMain can refuse it with a message of its own; an empty value counts
    // as not given.
    std::string machService;
    // -1 means not given; Parse stores only 0 to 65535.
    int handshakeFd = -1;
    bool help = false;
};

// The result points into argv or at a literal, so nobody frees it. "/opt/bin/handler" gives
// "handler".
const char* ProgramName(int argc, char* argv[])
{
    if (argc < 1 || argv[0] == nullptr)
        return "crash handler";
    const char* slash = std::strrchr(argv[0], '/');
    return slash != nullptr ? slash + 1 : argv[0];
}

// Returns the failing exit status so that callers can report and leave in one statement.
int Usage(const char* program, const std::string& problem)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, problem.c_str(),
                 program);
    return EXIT_FAILURE;
}

void Help(const char* program)
{
    std::printf("Usage: %s [OPTION]...\n"
                "Serves a client process that writes its crash reports into a database.\n"
                "\n"
                "      --database=PATH         the crash-report database\n"
                "      --handshake-fd=FD       the connection to the client process\n"
                "      --metrics-dir=PATH      accepted\n"
                "      --url=URL               accepted; reports are not uploaded\n"
                "      --annotation=KEY=VALUE  recorded by the client in its reports\n"
                "      --no-rate-limit         accepted\n"
                "      --help                  show this text\n",
                program);
}

// Parses "--name=value" and "--name value"; returns a problem, or an empty text.
std::string Parse(int argc, char* argv[], SOptions& options)
{
    // These two tables decide whether an option may consume the next argument. A valued name
    // without a branch further down, such as "url", is accepted and its value dropped.
    static const char* const valued[] = {"database",    "handshake-fd", "mach-service",
                                         "metrics-dir", "url",          "annotation"};
    static const char* const flags[] = {"no-rate-limit", "no-upload-gzip", "no-periodic-tasks",
                                        "no-identify-client-via-url", "help"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        if (arg.rfind("--", 0) != 0 || arg.size() == 2)
            return "unrecognized argument '" + arg + "'";
        const std::size_t equals = arg.find('=');
        // For "--url=x" equals is 5, so 3 characters are taken from position 2: "url".
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        bool isFlag = false;
        for (const char* flag : flags)
            isFlag = isFlag || name == flag;
        if (isFlag) {
            if (equals != std::string::npos)
                return "option '--" + name + "' doesn't allow an argument";
            // Parsing goes on after --help, so a bad option later in the line still wins over the
            // help text.
            options.help = options.help || name == "help";
            continue;
        }
        bool isValued = false;
        for (const char* option : valued)
            isValued = isValued || name == option;
        if (!isValued)
            return "unrecognized option '--" + name + "'";
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < argc && argv[i + 1] != nullptr) {
            // Takes the next argument whatever it looks like: "--url --help" makes "--help" the
            // value. The increment keeps the loop from parsing it again.
            value = argv[++i];
        } else {
            return "option '--" + name + "' requires an argument";
        }
        if (name == "database") {
            options.database = value;
        } else if (name == "mach-service") {
            options.machService = value;
        } else if (name == "handshake-fd") {
            char* end = nullptr;
            errno = 0;
            const long fd = std::strtol(value.c_str(), &end, 10);
            // strtol() turns an empty text into 0 with end at the terminator, hence the separate
            // test for it. "3x" stops at the x, and a number too large for long sets errno.
            if (value.empty() || *end != '\0' || errno != 0 || fd < 0 || fd > 65535)
                return "--handshake-fd requires a descriptor number";
            options.handshakeFd = static_cast<int>(fd);
        } else if (name == "annotation" && value.find('=') == std::string::npos) {
            return "--annotation requires KEY=VALUE";
        }
    }
    return std::string();
}

// Waits until the client has closed its end; anything it sends is read and dropped.
void Serve(int connection)
{
    for (;;) {
        pollfd fd{connection, POLLIN, 0};
        const int n = poll(&fd, 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        char buffer[256];
        // Returns 0 once the client's end is closed, which also happens when the client crashes,
        // since the kernel closes its descriptors.
        const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return;
    }
}

} // namespace

int HandlerMain(int argc, char* argv[], const UserStreamDataSources* user_stream_sources)
{
    const char* program = ProgramName(argc, argv);
    SOptions options;
    const std::string problem = Parse(argc, argv, options);
    if (!problem.empty())
        return Usage(program, problem);
    if (options.help) {
        Help(program);
        return EXIT_SUCCESS;
    }
    if (options.database.empty())
        return Usage(program, "--database is required");
    if (!options.machService.empty())
        return Usage(program, "--mach-service is not available on this system");
    if (options.handshakeFd < 0)
        return Usage(program, "--handshake-fd is required");

    // The fcntl() below also proves that the number names an open descriptor.
    const int connection = options.handshakeFd;
    // The descriptor is ours alone; the dialog that may follow starts other programs.
    if (fcntl(connection, F_SETFD, FD_CLOEXEC) != 0)
        return Usage(program, "--handshake-fd names no open descriptor");
    const auto database = CrashReportDatabase::Initialize(
        base::FilePath(ToolSupport::CommandLineArgumentToFilePathStringType(options.database)));
    if (!database) {
        std::fprintf(stderr, "%s: cannot open the database at %s\n", program, options.database.c_str());
        // A client waiting for the ready byte now reads end of stream, and its StartHandler fails
        // at once instead of waiting out its timeout.
        close(connection);
        return EXIT_FAILURE;
    }
    const char ready = 1;
    // MSG_NOSIGNAL keeps a client that has already gone from killing this process with SIGPIPE;
    // Serve then notices the closed end.
    send(connection, &ready, 1, MSG_NOSIGNAL);
    Serve(connection);
    close(connection);
    return EXIT_SUCCESS;
}

} // namespace crashpad
