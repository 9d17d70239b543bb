/*
 * Drives a child process through its pipes with blocking waits, so callers need no event loop.
 * Output gathers in m_Pending, and WaitForLine consumes it up to and including the line it
 * returns.
 */
#include "SimProgram.h"

namespace test_support {

CSimProgram::~CSimProgram()
{
    if (m_Process.state() != QProcess::NotRunning) {
        m_Process.kill();
        m_Process.waitForFinished(5000);
    }
}

bool CSimProgram::Start(const QStringList& arguments)
{
    // Only standard output is left to parse; error output goes to the test's own.
    m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_Process.start(m_Path, arguments);
    return m_Process.waitForStarted(5000);
}

QByteArray CSimProgram::WaitForLine(const QByteArray& prefix, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int nl;
        while ((nl = m_Pending.indexOf('\n')) >= 0) {
            const QByteArray line = m_Pending.left(nl);
            m_Pending.remove(0, nl + 1);
            if (line.startsWith(prefix))
                return line;
        }
        // Checked after the buffered lines, so a line already read is found even with a zero
        // timeout.
        if (std::chrono::steady_clock::now() >= deadline || m_Process.state() == QProcess::NotRunning)
            return QByteArray();
        m_Process.waitForReadyRead(100);
        m_Pending += m_Process.readAllStandardOutput();
    }
}

void CSimProgram::Command(const QByteArray& line)
{
    m_Process.write(line + '\n');
    m_Process.waitForBytesWritten(5000);
}

bool CSimProgram::Quit()
{
    Command("quit");
    const bool ended = m_Process.waitForFinished(10000);
    // A crash or a non-zero exit code counts as failure.
    return ended && m_Process.exitStatus() == QProcess::NormalExit && m_Process.exitCode() == 0;
}

} // namespace test_support
