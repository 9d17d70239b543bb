#pragma once

// Helpers for tests of windows and widgets. Programs that link `widget_test` get a GoogleTest
// main that runs with a QApplication (on the offscreen platform unless QT_QPA_PLATFORM names
// another) and with temporary HOME, XDG and runtime folders of their own.

#include <QColor>
#include <QDialog>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace widgettest {

// The descendant of `root` with that object name and type; null, with a test failure, when
// there is none.
template <class T = QWidget> T* Find(const QObject* root, const char* name)
{
    T* found = root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    if (found == nullptr)
        ADD_FAILURE() << "no " << T::staticMetaObject.className() << " named \"" << name << "\"";
    return found;
}

// The push button under `root` whose text, without mnemonic marks, is `text`; null, with a test
// failure, when there is none.
QPushButton* FindButton(const QWidget* root, const QString& text);
// The texts of the push buttons under `root`, left to right, mnemonic marks removed.
QStringList ButtonTexts(const QWidget* root);

// Runs the event loop until `done` holds; false when `timeoutMs` passed first. The bound is
// for a hang, not a measure: keep it generous.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000);
// Runs pending events, then deletes the objects whose deleteLater ran.
void FlushDeferredDeletes();

// What became of a dialog answered by AnswerNextDialog.
struct Answer
{
    QPointer<QDialog> dialog; // the dialog that was answered, while it lives
    bool answered = false;
    bool wasModal = false; // it blocked input to other windows (modal or a sheet)
    QString windowTitle;
};

// Answers the next dialog that is shown after this call (a modal one, a sheet or a standalone
// window), also from inside the nested event loop that shows it: calls `answer` with it once,
// from the event loop. Adds a test failure when none is shown within `timeoutMs`.
std::shared_ptr<const Answer> AnswerNextDialog(std::function<void(QDialog*)> answer, int timeoutMs = 20000);
// The same, finishing the dialog with done(result).
std::shared_ptr<const Answer> AnswerNextDialog(int result, int timeoutMs = 20000);

// The whole widget as it paints, children included, at its device pixel ratio.
QImage Grab(QWidget* widget);
// The colour painted at `pos` in widget coordinates.
QColor PixelAt(const QImage& grab, QPoint pos);
QColor PixelAt(QWidget* widget, QPoint pos);
// Within `tolerance` on each of red, green, blue and alpha.
::testing::AssertionResult ColorNear(const QColor& actual, const QColor& expected, int tolerance = 6);

// Qt's offscreen platform never frees the screens it makes. Called once the application object
// exists, this keeps them reachable, so that the leak checker does not count them as the
// program's leaks.
void KeepScreensReachable();

// Catches what the program opens through QDesktopServices (web, mail and file addresses) for
// as long as it lives.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    UrlRecorder();
    ~UrlRecorder() override;
    const QList<QUrl>& Urls() const { return m_Urls; }

public slots:
    void Open(const QUrl& url) { m_Urls.append(url); }

private:
    QList<QUrl> m_Urls;
};

} // namespace widgettest
