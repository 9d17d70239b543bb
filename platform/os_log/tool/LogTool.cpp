// pyxa-log: the system-log query tool of this platform, for the subset that the problem report
// and the crash reporter run:
//   pyxa-log show [--style S] [--last N[s|m|h|d] | --start "YYYY-MM-DD HH:MM:SS"] [--info|--no-info]
//                 [--debug|--no-debug] [--predicate|-predicate 'eventMessage contains "TEXT"']
//                 [--file PATH]
// It reads the file named by --file or PYXA_SYSTEM_LOG, else the journal (through journalctl),
// and prints the lines since the given time, at default level and above (info and debug when
// asked), whose message contains the text. Exit status 0, or 64 for bad arguments, 1 when the
// log cannot be read.
#include "Record.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using pyxa_os_log::Record;

namespace {

// What the arguments ask for, filled by main and tested against each record by Matches. The
// defaults let through records of any time and text from priority 0 to 5.
struct Query
{
    // Microseconds since the epoch. --last and --start both write it, so the later argument on the
    // command line wins.
    int64_t sinceUs = 0;
    bool info = false;
    bool debug = false;
    std::string contains;
    bool caseInsensitive = false;
    std::string file;
};

// Returns the exit status, so that main can report and leave in one statement.
int Usage(const char* why)
{
    std::fprintf(stderr,
                 "pyxa-log: %s\nusage: pyxa-log show [--last N[s|m|h|d]] [--start \"YYYY-MM-DD HH:MM:SS\"] "
                 "[--info] [--debug] [--predicate 'eventMessage contains \"TEXT\"'] [--file PATH]\n",
                 why);
    return 64;
}

// Wall clock time, because it is compared with the time stamps of the records.
int64_t NowUs()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Splits the text where strtod stops: the number before, the unit after, seconds when there is
// none. "1.5h" gives 1.5 * 3600 = 5400 seconds, so sinceUs becomes now less 5400000000. On failure
// sinceUs is left as it was.
bool ParseLast(const std::string& text, int64_t& sinceUs)
{
    char* end = nullptr;
    const double n = std::strtod(text.c_str(), &end);
    // end still at the start means that no number was read, as for "h" alone.
    if (!end || end == text.c_str() || n < 0)
        return false;
    const std::string unit(end);
    double seconds = n;
    if (unit == "m")
        seconds *= 60;
    else if (unit == "h")
        seconds *= 3600;
    else if (unit == "d")
        seconds *= 86400;
    else if (unit != "s" && !unit.empty())
        return false;
    sinceUs = NowUs() - static_cast<int64_t>(seconds * 1e6);
    return true;
}

// Takes a full time or a date alone, which means midnight, both in local time. Text left over
// after either form is refused.
bool ParseStart(const std::string& text, int64_t& sinceUs)
{
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (!end || *end) {
        // The first attempt may have filled some fields before it failed; they must not leak into
        // the second.
        tm = {};
        end = strptime(text.c_str(), "%Y-%m-%d", &tm);
        if (!end || *end)
            return false;
    }
    // Lets mktime find out whether summer time applies on that date; the 0 from the initialisation
    // would claim that it doesn't, and shift summer times by an hour.
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1))
        return false;
    sinceUs = static_cast<int64_t>(t) * 1000000;
    return true;
}

// eventMessage contains "TEXT" (CONTAINS, and [c] for any letter case).
bool ParsePredicate(const std::string& text, Query& q)
{
    // The checks walk p through the text: subject, operator, opening quote. The query is written
    // only as the parts prove good.
    const std::string subject = "eventMessage";
    size_t p = text.find_first_not_of(' ');
    if (p == std::string::npos || text.compare(p, subject.size(), subject) != 0)
        return false;
    p = text.find_first_not_of(' ', p + subject.size());
    if (p == std::string::npos)
        return false;
    std::string op;
    // A quote ends the operator as well as a blank does, so contains"x" is accepted without a
    // space.
    while (p < text.size() && text[p] != ' ' && text[p] != '"')
        op += text[p++];
    for (char& c : op)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (op != "contains" && op != "contains[c]")
        return false;
    q.caseInsensitive = op == "contains[c]";
    p = text.find_first_not_of(' ', p);
    if (p == std::string::npos || text[p] != '"')
        return false;
    // The last quote closes the text, so quotes inside it need no escape: "a "b" c" searches for a
    // "b" c. With a single quote, close equals p and the predicate is refused, as it is when
    // anything but blanks follows.
    const size_t close = text.rfind('"');
    if (close <= p || text.find_first_not_of(' ', close + 1) != std::string::npos)
        return false;
    // For eventMessage contains "[Pyxa]" the quotes are at 22 and 29, so 6 characters from 23 are
    // taken.
    q.contains = text.substr(p + 1, close - p - 1);
    return true;
}

// The cheap tests of time and priority come first, the text search last.
bool Matches(const Query& q, const Record& r)
{
    if (r.timeUs < q.sinceUs)
        return false;
    // Syslog priorities fall in number as they grow in weight: 6 is info, 7 debug. The two flags
    // are independent, so --debug alone still hides info lines.
    if ((r.priority == 6 && !q.info) || (r.priority >= 7 && !q.debug))
        return false;
    if (q.contains.empty())
        return true;
    if (!q.caseInsensitive)
        return r.message.find(q.contains) != std::string::npos;
    // Works on a copy, so the record is printed with its own letter case. It folds byte by byte;
    // in the C locale the program starts with, only ASCII letters change.
    auto lower = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return lower(r.message).find(lower(q.contains)) != std::string::npos;
}

void Print(const Record& r)
{
    const time_t seconds = static_cast<time_t>(r.timeUs / 1000000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    // Each mark is two characters wide, to keep the columns under the heading printed by main.
    const char* type = r.priority <= 2   ? "F "
                       : r.priority == 3 ? "E "
                       : r.priority <= 5 ? "Df"
                       : r.priority == 6 ? "I "
                                         : "Db";
    // The milliseconds come from the microseconds: 1700000000123456 / 1000 % 1000 is 123.
    std::printf("%s.%03d %s %s[%ld:%ld] %s\n", when, static_cast<int>(r.timeUs / 1000 % 1000), type,
                r.process.c_str(), r.pid, r.tid, r.message.c_str());
}

// Lines that are not records are passed over silently, and finding no match is still success; only
// a file that cannot be opened gives 1.
int FromFile(const Query& q)
{
    std::ifstream in(q.file);
    if (!in) {
        std::fprintf(stderr, "pyxa-log: cannot read %s\n", q.file.c_str());
        return 1;
    }
    std::string line;
    Record r;
    while (std::getline(in, line))
        if (pyxa_os_log::ParseRecord(line, r) && Matches(q, r))
            Print(r);
    return 0;
}

// The journal's entries since the time, one JSON object a line.
int FromJournal(const Query& q)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return 1;
    // Whole seconds, rounded down, so the journal may send slightly too much: for 1700000000900000
    // it starts at 1700000000, and Matches drops the first 0.9 seconds.
    const std::string since = "--since=@" + std::to_string(q.sinceUs / 1000000);
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        // execlp returns only when it fails; 127 then tells the parent so.
        execlp("journalctl", "journalctl", "--no-pager", "--output=json", since.c_str(), nullptr);
        _exit(127);
    }
    // While the parent kept its own write end open, getline would never see the end of the output.
    close(pipeFds[1]);
    FILE* in = fdopen(pipeFds[0], "r");
    char* line = nullptr;
    size_t capacity = 0;
    while (in && getline(&line, &capacity, in) > 0) {
        rapidjson::Document d;
        d.Parse(line);
        if (d.HasParseError() || !d.IsObject())
            continue;
        // A field that is missing or not a string reads as empty, which makes the numbers below 0.
        auto text = [&](const char* key) -> std::string {
            auto it = d.FindMember(key);
            return it != d.MemberEnd() && it->value.IsString() ? it->value.GetString() : std::string();
        };
        Record r;
        r.message = text("MESSAGE");
        r.timeUs = std::atoll(text("__REALTIME_TIMESTAMP").c_str());
        const std::string priority = text("PRIORITY");
        // An entry without a priority counts as info, so it shows only with --info.
        r.priority = priority.empty() ? 6 : std::atoi(priority.c_str());
        r.process = text("SYSLOG_IDENTIFIER");
        r.pid = std::atol(text("_PID").c_str());
        // No thread number is read from the entry, so the process number fills the column.
        r.tid = r.pid;
        if (Matches(q, r))
            Print(r);
    }
    std::free(line);
    if (in)
        std::fclose(in);
    int status = 0;
    // Waits only after the output has been read to its end; waiting first could hang on a child
    // blocked by a full pipe.
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
        std::fprintf(stderr, "pyxa-log: the journal cannot be read (journalctl)\n");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "show") != 0)
        return Usage("the only command is show");
    Query q;
    if (const char* file = std::getenv("PYXA_SYSTEM_LOG"))
        q.file = file;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the value and moves i past it, so the loop doesn't read it as
        // an option. False when the option is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--info")
            q.info = true;
        else if (a == "--no-info")
            q.info = false;
        else if (a == "--debug")
            q.debug = true;
        else if (a == "--no-debug")
            q.debug = false;
        else if (a == "--style") {
            // The style is accepted so that callers may pass it, but its value changes nothing.
            if (!value(v))
                return Usage("--style needs a value");
        } else if (a == "--last") {
            if (!value(v) || !ParseLast(v, q.sinceUs))
                return Usage("--last needs a duration such as 1h");
        } else if (a == "--start") {
            if (!value(v) || !ParseStart(v, q.sinceUs))
                return Usage("--start needs a time such as \"2024-01-31 12:00:00\"");
        } else if (a == "--predicate" || a == "-predicate") {
            if (!value(v) || !ParsePredicate(v, q))
                return Usage("the predicate must read: eventMessage contains \"TEXT\"");
        } else if (a == "--file") {
            // Replaces a path taken from PYXA_SYSTEM_LOG, which was read before the loop.
            if (!value(q.file))
                return Usage("--file needs a path");
        } else {
            return Usage(("unknown argument " + a).c_str());
        }
    }
    std::printf("Timestamp               Ty Process[PID:TID]\n");
    return q.file.empty() ? FromJournal(q) : FromFile(q);
}
