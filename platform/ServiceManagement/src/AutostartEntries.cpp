/*
 * Keeps login items as desktop entry files in one folder and translates between a program path and
 * the text of its Exec line. Write quotes the path as an argument and then escapes it as a string
 * value; Read undoes the two layers in the opposite order, so a path comes back byte for byte. Add
 * picks a free file name and hands over to Write, while List filters the folder and passes each
 * candidate to Read. The folder is worked out anew from the environment on each call, and the only
 * shared state is the program set for tests, guarded by a mutex.
 */
#include <ServiceManagement/AutostartEntries.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace autostart {
namespace {

// Entries are small; a larger file is not one of them.
constexpr std::streamsize c_MaxEntryBytes = 64 * 1024;

std::mutex g_Mutex;
std::string g_ProgramForTesting;

// The bytes are taken as unsigned because a signed char would make UTF-8 bytes negative, and names
// such as "ümlaut" would be refused as being below 0x20.
bool HasControlCharacter(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// A string value of the desktop entry format: backslashes doubled.
std::string EscapeValue(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// Undoes EscapeValue and also knows the escapes for space, newline, tab and carriage return.
// Before any other character the backslash is dropped and the character kept, which is how a
// doubled backslash becomes one; a lone backslash at the end stays.
std::string UnescapeValue(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            out += text[i];
            break;
        }
    }
    return out;
}

// One argument of an Exec line, quoted so that no character has a meaning of its own: no
// word splitting, variable, redirection or field code.
std::string QuoteArgument(const std::string& argument)
{
    std::string out = "\"";
    for (char c : argument) {
        // A percent sign is doubled, not backslashed, because it introduces field codes: /opt/100%
        // becomes "/opt/100%%" inside the quotes.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    return out + "\"";
}

// The first argument of an (unescaped) Exec value; empty when it is malformed.
std::string FirstArgument(const std::string& exec)
{
    size_t i = exec.find_first_not_of(" \t");
    if (i == std::string::npos)
        return std::string();
    std::string argument;
    if (exec[i] == '"') {
        for (++i;; ++i) {
            if (i == exec.size())
                return std::string(); // no closing quote
            if (exec[i] == '"')
                break;
            // The escaped character is taken as it is, so an escaped quote does not end the
            // argument.
            if (exec[i] == '\\' && i + 1 < exec.size())
                ++i;
            argument += exec[i];
        }
    } else {
        const size_t end = exec.find_first_of(" \t", i);
        argument = exec.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
    std::string out;
    // Field codes are resolved after the quotes are gone, for quoted and bare arguments alike: %%
    // gives one percent sign, while %f, or a single % at the end, makes the whole argument count
    // as malformed.
    for (size_t k = 0; k < argument.size(); ++k) {
        if (argument[k] == '%') {
            if (k + 1 < argument.size() && argument[k + 1] == '%')
                ++k;
            else
                return std::string(); // a field code where a program belongs
        }
        out += argument[k];
    }
    return out;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int MakeFolder(const std::string& folder)
{
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
        if (slash == std::string::npos)
            break;
    }
    // mkdir reports EEXIST for a plain file too, so the last part is checked to be a folder.
    struct stat st;
    if (stat(folder.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

} // namespace

std::string Folder()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored as if the variable were unset, so the result is either absolute
    // or empty.
    if (config && config[0] == '/')
        return std::string(config) + "/autostart";
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        const passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || home[0] != '/')
        return std::string();
    return std::string(home) + "/.config/autostart";
}

bool Read(const std::string& path, SEntry& entry)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    // One byte more than the limit is asked for: a file of exactly 65536 bytes is accepted, and a
    // count of 65537 shows that it is too large.
    std::string content(static_cast<size_t>(c_MaxEntryBytes) + 1, '\0');
    file.read(content.data(), c_MaxEntryBytes + 1);
    if (file.bad() || file.gcount() > c_MaxEntryBytes)
        return false;
    content.resize(static_cast<size_t>(file.gcount()));

    // The caller's entry is reset only once the file has been read, so a failed read leaves it
    // untouched.
    entry = SEntry();
    entry.path = path;
    std::istringstream lines(content);
    std::string line;
    bool inMainGroup = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // Keys count only inside this group; an Exec under any other heading is skipped.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const size_t equals = line.find('=');
        if (!inMainGroup || equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        const size_t valueStart = line.find_first_not_of(' ', equals + 1);
        const std::string value =
            valueStart == std::string::npos ? std::string() : UnescapeValue(line.substr(valueStart));
        if (key == "Exec") {
            const std::string program = FirstArgument(value);
            // When Exec appears more than once the last one decides, even if it names no absolute
            // path and so clears the program.
            entry.program = !program.empty() && program[0] == '/' ? program : std::string();
        } else if ((key == "Hidden" && value == "true") ||
                   (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            // Nothing sets this back to true, so one key that switches the entry off wins over an
            // enabling line before or after it.
            entry.enabled = false;
        }
    }
    return true;
}

bool List(std::vector<SEntry>& entries)
{
    const std::string folder = Folder();
    if (folder.empty())
        return false;
    DIR* dir = opendir(folder.c_str());
    // Only a missing folder counts as an empty list; a plain file in its place gives ENOTDIR and
    // so a failure.
    if (!dir)
        return errno == ENOENT;
    while (const dirent* d = readdir(dir)) {
        const std::string name = d->d_name;
        // The suffix has 8 characters, so a name needs at least 9. Names with a leading dot are
        // passed over, as Write's temporary files have.
        if (name.size() <= 8 || name.compare(name.size() - 8, 8, ".desktop") != 0 || name[0] == '.')
            continue;
        const std::string path = folder + "/" + name;
        struct stat st;
        SEntry entry;
        // stat follows symbolic links, so a link to a regular file is listed. A file that cannot
        // be read is skipped without failing the list.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && Read(path, entry))
            entries.push_back(entry);
    }
    closedir(dir);
    return true;
}

int Write(const std::string& fileName, const std::string& name, const std::string& program)
{
    // A newline in either text would start a new line of the entry and could add keys of its own,
    // so control characters are refused before anything is touched.
    if (fileName.find('/') != std::string::npos || fileName.empty() || fileName[0] == '.' ||
        program.empty() || program[0] != '/' || HasControlCharacter(program) || HasControlCharacter(name))
        return EINVAL;
    const std::string folder = Folder();
    if (folder.empty())
        return ENOENT;
    if (const int error = MakeFolder(folder))
        return error;

    // Quoting comes first and escaping second: a backslash in the path becomes two by quoting and
    // four in the file. Exchanging the steps would break what Read decodes.
    const std::string content = "[Desktop Entry]\nType=Application\nName=" + EscapeValue(name) +
                                "\nExec=" + EscapeValue(QuoteArgument(program)) +
                                "\nX-GNOME-Autostart-enabled=true\n";
    // The temporary file lies in the same folder, so the final rename stays on one file system and
    // replaces an older entry in one step.
    std::string temporary = folder + "/." + fileName + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return errno;
    int error = 0;
    size_t written = 0;
    // write may take only part of the text, so the loop goes on from where it stopped and tries
    // again after an interrupting signal.
    while (written < content.size() && error == 0) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            written += static_cast<size_t>(n);
    }
    // The content is flushed before the rename, so that a crash does not leave the final name on
    // an incomplete file.
    if (error == 0 && fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temporary.c_str(), (folder + "/" + fileName).c_str()) != 0)
        error = errno;
    if (error != 0)
        unlink(temporary.c_str());
    return error;
}

int Add(const std::string& program)
{
    const std::string name = BaseName(program);
    std::string stem;
    // Every byte outside the plain set becomes an underscore, so "my app" gives "my_app". The
    // entry still shows the unchanged name.
    for (unsigned char c : name)
        stem += (std::isalnum(c) || c == '.' || c == '-' || c == '_') ? static_cast<char>(c) : '_';
    // A leading dot would make Write refuse the name and List skip it, so ".tool" becomes
    // "login-item.tool".
    if (stem.empty() || stem[0] == '.')
        stem = "login-item" + stem;
    const std::string folder = Folder();
    // Tries first.desktop, then first-2.desktop, up to the number 1000. lstat also sees a dangling
    // link, so its name counts as taken.
    for (int n = 1; n <= 1000; ++n) {
        const std::string fileName = stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".desktop";
        struct stat st;
        if (!folder.empty() && lstat((folder + "/" + fileName).c_str(), &st) == 0)
            continue;
        return Write(fileName, name, program);
    }
    return EEXIST;
}

int Remove(const SEntry& entry)
{
    return unlink(entry.path.c_str()) == 0 ? 0 : errno;
}

std::string CurrentProgram()
{
    {
        std::lock_guard<std::mutex> lock(g_Mutex);
        if (!g_ProgramForTesting.empty())
            return g_ProgramForTesting;
    }
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminating zero, so the length is given. A completely filled buffer may
    // hold a cut-off path and is answered with an empty string.
    return n > 0 && static_cast<size_t>(n) < sizeof buffer ? std::string(buffer, static_cast<size_t>(n))
                                                           : std::string();
}

void SetCurrentProgramForTesting(const std::string& program)
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_ProgramForTesting = program;
}

} // namespace autostart
