#pragma once

// The camera_sim program as a user runs it, for tests: started with arguments, its output read
// line by line, commands written to its standard input; killed if the test did not quit it.

#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include <chrono>

namespace test_support {

class CSimProgram
{
public:
    explicit CSimProgram(QString path) : m_Path(std::move(path)) {}
    ~CSimProgram();
    CSimProgram(const CSimProgram&) = delete;
    CSimProgram& operator=(const CSimProgram&) = delete;

    bool Start(const QStringList& arguments);
    // The next line starting with the prefix, within the time; empty if none came.
    QByteArray WaitForLine(const QByteArray& prefix,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // A command line; the program answers on its output.
    void Command(const QByteArray& line);
    // "quit", then a clean exit within the time.
    bool Quit();

private:
    QString m_Path;
    QProcess m_Process;
    QByteArray m_Pending;
};

} // namespace test_support
