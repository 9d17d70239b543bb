/*
 * Tracks which of the user's applications are running, passes activation requests between them,
 * and opens URLs. Registering takes an exclusive file lock, held through an open descriptor, and
 * writes the process id and identifier into the file; listing reads the files whose lock is held.
 * Setting a delegate on the main thread opens a socket for each held registration, and
 * activateWithOptions connects to it, sends a request and waits for the delegate's answer.
 * Delegate, listeners and browser check belong to the main thread, while a mutex guards the held
 * registrations.
 */
#include <AppKit/AppKit.h>

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace {

std::mutex g_RegistryMutex;
std::map<std::string, int> g_HeldRegistrations; // bundle identifier -> locked descriptor, kept open

// The reopen request and its answers, each one datagram.
constexpr char c_Reopen[] = "reopen";
constexpr char c_Handled[] = "ok";
constexpr char c_NotHandled[] = "no";
// How long a holder that is still starting may take to listen; how long it may take to answer.
constexpr int c_ListenGraceMs = 1000;
constexpr int c_AnswerMs = 2000;

NSApplicationDelegate* g_Delegate = nullptr;     // main thread
std::function<bool(const QUrl&)> g_BrowserCheck; // main thread

// Whether xdg-open has a browser to hand a web address to.
bool DesktopHasBrowser(const QUrl& url)
{
    // A non-empty BROWSER counts as a browser without a look at what it names.
    if (!qEnvironmentVariableIsEmpty("BROWSER"))
        return true;
    const QString query = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (query.isEmpty())
        return false;
    QProcess process;
    process.start(query, {QStringLiteral("query"), QStringLiteral("default"),
                          QStringLiteral("x-scheme-handler/") + url.scheme().toLower()});
    // This blocks the caller for up to three seconds. After a timeout, kill only sends the signal;
    // the second wait collects the child before the QProcess is destroyed.
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 &&
           !process.readAllStandardOutput().trimmed().isEmpty();
}

// The per-user registry folder; empty when no safe one can be had.
std::string RegistryDir()
{
    std::string base;
    // A relative path is ignored: it would depend on the working directory, and processes would
    // not meet in the same folder.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        base = runtime;
    std::string dir;
    if (!base.empty()) {
        dir = base + "/pyxa-workspace";
    } else {
        // Temporary folders are often shared between users, so the user id goes into the name to
        // keep their registries apart.
        const char* tmp = std::getenv("TMPDIR");
        dir = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/pyxa-workspace-" + std::to_string(getuid());
    }
    // An existing folder is the usual case, but the 0700 mode applies only to a new one, so the
    // checks below run either way.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string();
    // Someone else's folder, or one that others may write to, is not trusted.
    struct stat st;
    // lstat does not follow links, so a symbolic link at this path fails the directory test. The
    // mask 022 covers writing by group and others: 0755 passes, 0775 does not.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 022) != 0)
        return std::string();
    return dir;
}

// The registry's name for the identifier, without an extension: the lock file is this plus
// ".lock", the reopen socket this plus ".sock".
std::string BaseNameFor(const std::string& bundleIdentifier)
{
    // Bytes outside the plain set become a percent sign and two hex digits, so "a/b" gives "a%2Fb"
    // and a slash cannot lead out of the folder. As the percent sign is escaped too, two different
    // identifiers never share a name.
    std::string name;
    for (unsigned char c : bundleIdentifier) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '-' || c == '_') {
            name += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            name += hex;
        }
    }
    return name;
}

std::string FileNameFor(const std::string& bundleIdentifier)
{
    return BaseNameFor(bundleIdentifier) + ".lock";
}

// The address of the identifier's reopen socket; false when the path does not fit one.
bool ReopenAddress(const std::string& dir, const std::string& bundleIdentifier, sockaddr_un& address)
{
    const std::string path = dir + "/" + BaseNameFor(bundleIdentifier) + ".sock";
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit as well, hence >= and not >. The empty folder that RegistryDir
    // returns on failure is refused here, so callers pass its result straight on.
    if (dir.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The credentials come from the kernel and not from the peer's messages. For a connecting client
// they are those of the process that called listen. The pid is written only on success.
bool SameUser(int fd, pid_t* pid = nullptr)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid())
        return false;
    if (pid)
        *pid = peer.pid;
    return true;
}

// One request on an accepted connection: read within c_AnswerMs, answered once, then closed.
class CReopenRequest : public QObject
{
public:
    // The request owns the descriptor and deletes itself, after its one read or when the timer
    // fires first. The timer is tied to this object and is dropped if the request goes earlier.
    CReopenRequest(int fd, QObject* parent) : QObject(parent), m_Fd(fd), m_Notifier(fd, QSocketNotifier::Read)
    {
        QObject::connect(&m_Notifier, &QSocketNotifier::activated, this, [this] { Read(); });
        QTimer::singleShot(c_AnswerMs, this, [this] { deleteLater(); });
    }
    ~CReopenRequest() override { close(m_Fd); }

private:
    void Read()
    {
        // Deletion is deferred, and the notifier would fire again while more data or the peer's
        // hang-up is waiting, so it is switched off first.
        m_Notifier.setEnabled(false);
        char message[32];
        const ssize_t n = recv(m_Fd, message, sizeof message, MSG_DONTWAIT);
        // A SOCK_SEQPACKET socket keeps message boundaries, so one recv yields the whole request,
        // six bytes without the terminating zero. An end of stream (0) or an error (-1) fails the
        // length test before n is used as a size.
        if (n == static_cast<ssize_t>(sizeof c_Reopen - 1) && std::memcmp(message, c_Reopen, n) == 0) {
            bool visible = false;
            // Widgets exist only under a QApplication; with another kind of application object,
            // visible stays false.
            if (qobject_cast<QApplication*>(QCoreApplication::instance()))
                for (QWidget* widget : QApplication::topLevelWidgets())
                    visible = visible || widget->isVisible();
            const bool handled = g_Delegate && g_Delegate->applicationShouldHandleReopen(
                                                   NSApplication::sharedApplication(), visible);
            const char* answer = handled ? c_Handled : c_NotHandled;
            // The asker may have given up by now. MSG_NOSIGNAL turns that into an error instead of
            // a SIGPIPE, which would by default end the process.
            [[maybe_unused]] const ssize_t sent =
                send(m_Fd, answer, std::strlen(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        deleteLater();
    }

    int m_Fd;
    QSocketNotifier m_Notifier;
};

// The reopen socket of one held registration, while a delegate is set. A child of the
// application object; its socket file goes with it.
class CReopenListener : public QObject
{
public:
    CReopenListener(int fd, std::string path)
        : QObject(QCoreApplication::instance()), m_Fd(fd), m_Path(std::move(path)),
          m_Notifier(fd, QSocketNotifier::Read)
    {
        QObject::connect(&m_Notifier, &QSocketNotifier::activated, this, [this] { Accept(); });
    }
    ~CReopenListener() override
    {
        close(m_Fd);
        unlink(m_Path.c_str());
    }

private:
    void Accept()
    {
        // Several connections may be waiting behind one notification. The listening socket is
        // non-blocking, so accept4 fails once the queue is empty and ends the loop.
        for (;;) {
            const int fd = accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return;
            // The folder is the user's own; a peer of another user is refused all the same.
            if (!SameUser(fd)) {
                close(fd);
                continue;
            }
            new CReopenRequest(fd, this);
        }
    }

    int m_Fd;
    std::string m_Path;
    QSocketNotifier m_Notifier;
};

// The pointers turn null when the application object deletes its children, so a stale entry is not
// mistaken for a live listener.
std::map<std::string, QPointer<CReopenListener>> g_Listeners; // main thread

bool OnMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// Listens for reopen requests to `bundleIdentifier`, whose registration this process holds.
void Listen(const std::string& bundleIdentifier)
{
    // The lookup inserts a null entry on first use. A failed attempt leaves it null, so a later
    // call tries again.
    if (g_Listeners[bundleIdentifier])
        return;
    sockaddr_un address;
    if (!ReopenAddress(RegistryDir(), bundleIdentifier, address))
        return;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    // Holding the registration, this process owns the name: what is there is left by an earlier
    // holder.
    unlink(address.sun_path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return;
    }
    g_Listeners[bundleIdentifier] = new CReopenListener(fd, address.sun_path);
}

void StopListening()
{
    // Deleting a listener also removes its socket file and its unanswered requests, which are its
    // children.
    for (auto& listener : g_Listeners)
        delete listener.second.data();
    g_Listeners.clear();
}

// The registration in `path` when a live process holds it.
bool ReadHeldRegistration(const std::string& path, std::string& bundle, pid_t& pid)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool held = false;
    // The lock, not the file, shows a live holder, because the kernel drops it when the process
    // ends. While the holder has its exclusive lock, this shared attempt fails with EWOULDBLOCK;
    // if it succeeds, the file is a leftover and the lock is given back.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        held = errno == EWOULDBLOCK;
    } else {
        flock(fd, LOCK_UN);
    }
    if (held) {
        char buffer[1024];
        const ssize_t n = read(fd, buffer, sizeof buffer - 1);
        held = false;
        if (n > 0) {
            buffer[n] = '\0';
            char* end = nullptr;
            const long value = std::strtol(buffer, &end, 10);
            // The content must be a positive number, a newline, the identifier and a newline:
            // "4711\ndemo\n" gives pid 4711 and "demo". A file caught half written lacks the last
            // newline and is passed over.
            if (end != buffer && *end == '\n' && value > 0) {
                const char* name = end + 1;
                const char* newline = std::strchr(name, '\n');
                if (newline) {
                    pid = static_cast<pid_t>(value);
                    bundle.assign(name, newline);
                    held = true;
                }
            }
        }
    }
    close(fd);
    return held;
}

} // namespace

NSRunningApplication NSRunningApplication::currentApplication()
{
    NSRef<NSString> id = NSBundle::mainBundle()->bundleIdentifier();
    return NSRunningApplication(id ? id->utf8() : std::string(), getpid());
}

bool NSRunningApplication::activateWithOptions(NSApplicationActivationOptions) const
{
    // This process needs no socket: it activates itself and reports success without asking the
    // delegate.
    if (isEqual(currentApplication())) {
        NSApplication::sharedApplication()->activate();
        return true;
    }
    sockaddr_un address;
    if (m_Bundle.empty() || !ReopenAddress(RegistryDir(), m_Bundle, address))
        return false;
    // One clock covers both connecting and waiting, so time spent on retries is taken from the
    // time left for the answer.
    const auto start = std::chrono::steady_clock::now();
    const auto elapsedMs = [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    int fd = -1;
    for (;;) {
        // Each attempt gets a new socket, since POSIX leaves the state of one whose connect failed
        // unspecified.
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        // The error is saved before close can overwrite it. Only a missing socket file or one that
        // nobody listens on is retried, every 50 ms until the grace time is over.
        const int error = errno;
        close(fd);
        // A holder that is still starting listens once its delegate is set.
        if ((error != ENOENT && error != ECONNREFUSED) || elapsedMs() >= c_ListenGraceMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool handled = false;
    pid_t holder = 0;
    // Only the process that holds the registration is asked.
    if (SameUser(fd, &holder) && holder == m_Pid &&
        send(fd, c_Reopen, sizeof c_Reopen - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof c_Reopen - 1)) {
        pollfd p{fd, POLLIN, 0};
        int left;
        // The remaining time is worked out anew in each round, so signals that interrupt poll
        // cannot stretch the wait.
        while ((left = c_ActivationTimeoutMs - static_cast<int>(elapsedMs())) > 0) {
            const int ready = poll(&p, 1, left);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready > 0) {
                char answer[8];
                const ssize_t n = recv(fd, answer, sizeof answer, MSG_DONTWAIT);
                // Only "ok" counts as handled; "no", a hang-up, an error and a timeout all leave
                // the result false.
                handled =
                    n == static_cast<ssize_t>(sizeof c_Handled - 1) && std::memcmp(answer, c_Handled, n) == 0;
            }
            break;
        }
    }
    close(fd);
    return handled;
}

NSRef<NSString> NSRunningApplication::localizedName() const
{
    // The display name is known only for this process; for another one the result is null, as it
    // is when the name is empty.
    if (m_Pid != getpid())
        return nullptr;
    const QString name = QGuiApplication::applicationDisplayName();
    return name.isEmpty() ? nullptr : NSString::stringWithUTF8String(name.toUtf8().constData());
}

NSRef<NSString> NSRunningApplication::bundleIdentifier() const
{
    return m_Bundle.empty() ? nullptr : NSString::stringWithUTF8String(m_Bundle.c_str());
}

NSWorkspace* NSWorkspace::sharedWorkspace()
{
    static NSWorkspace workspace;
    return &workspace;
}

std::vector<NSRunningApplication> NSWorkspace::runningApplications() const
{
    std::vector<NSRunningApplication> apps;
    bool sawCurrent = false;
    const std::string dir = RegistryDir();
    if (DIR* d = dir.empty() ? nullptr : opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            // The size must exceed five, so a file named just ".lock" is passed over. The
            // identifier comes from the file's content, not from its escaped name.
            if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".lock") != 0)
                continue;
            std::string bundle;
            pid_t pid = 0;
            if (ReadHeldRegistration(dir + "/" + name, bundle, pid)) {
                sawCurrent = sawCurrent || pid == getpid();
                apps.emplace_back(bundle, pid);
            }
        }
        closedir(d);
    }
    // The current process is listed even when it holds no registration. One that holds several
    // appears once for each.
    if (!sawCurrent)
        apps.push_back(NSRunningApplication::currentApplication());
    return apps;
}

NSWorkspace::Registration NSWorkspace::registerCurrentApplication(const std::string& bundleIdentifier)
{
    // A newline ends the identifier in the lock file, so one inside it would be read back cut
    // short.
    if (bundleIdentifier.empty() || bundleIdentifier.find('\n') != std::string::npos)
        return Registration::Unavailable;
    std::lock_guard<std::mutex> lock(g_RegistryMutex);
    // A repeat must be caught here: flock treats a second open of the same file as a rival even
    // within one process, and the answer would be HeldByOther.
    if (g_HeldRegistrations.count(bundleIdentifier))
        return Registration::Registered;
    const std::string dir = RegistryDir();
    if (dir.empty())
        return Registration::Unavailable;
    const std::string path = dir + "/" + FileNameFor(bundleIdentifier);
    // The file is not truncated on opening, because it may describe a live holder. That waits
    // until the lock is taken.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Registration::Unavailable;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        close(fd);
        return held ? Registration::HeldByOther : Registration::Unavailable;
    }
    // The lock is ours until the process ends; the file tells others who holds it.
    const std::string content = std::to_string(getpid()) + "\n" + bundleIdentifier + "\n";
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
        close(fd);
        return Registration::Unavailable;
    }
    g_HeldRegistrations[bundleIdentifier] = fd;
    // Without a delegate, or off the main thread, no socket is opened now; a later setDelegate on
    // the main thread does it from g_HeldRegistrations.
    if (g_Delegate && OnMainThread())
        Listen(bundleIdentifier);
    return Registration::Registered;
}

bool NSWorkspace::openURL(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        // An installed check replaces the desktop lookup. Schemes other than http and https skip
        // both and go straight to Qt.
        const bool browser = g_BrowserCheck ? g_BrowserCheck(url) : DesktopHasBrowser(url);
        if (!browser)
            return false;
    }
    return QDesktopServices::openUrl(url);
}

void NSWorkspace::setBrowserCheckForTesting(std::function<bool(const QUrl&)> check)
{
    g_BrowserCheck = std::move(check);
}

// ---- the application's delegate, and the reopen socket that comes with it ----

void NSApplication::setDelegate(NSApplicationDelegate* delegate)
{
    g_Delegate = delegate;
    if (!OnMainThread())
        return;
    if (delegate == nullptr) {
        StopListening();
        return;
    }
    std::vector<std::string> held;
    {
        // The names are copied so that the mutex is not held while sockets are opened.
        std::lock_guard<std::mutex> lock(g_RegistryMutex);
        for (const auto& registration : g_HeldRegistrations)
            held.push_back(registration.first);
    }
    // Listen passes over registrations that already have a listener, so replacing one delegate by
    // another keeps the sockets. Requests read g_Delegate when they are handled and so reach the
    // new one.
    for (const std::string& bundle : held)
        Listen(bundle);
}

NSApplicationDelegate* NSApplication::delegate() const
{
    return g_Delegate;
}
