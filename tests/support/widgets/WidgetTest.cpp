/*
 * Finds buttons, reads painted pixels, runs the event loop and answers dialogs on behalf of widget
 * tests. Dialogs are answered by a watcher that polls from a timer, so it also works while exec()
 * blocks the test; it must be set up before the dialog is shown, and its shared result outlives
 * it. UrlRecorder registers itself in process-wide handlers and clears them when destroyed, so
 * recorders must not overlap.
 */
#include "support/widgets/WidgetTest.h"

#include <AppKit/AppKit.h>

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace widgettest {

namespace {

QString WithoutMnemonics(QString text)
{
    // "&&" is a literal ampersand; a single one marks the next letter.
    text.replace(QLatin1String("&&"), QString(QChar(0xE000)));
    // With the pairs parked on a private-use character, only the marks are left to remove: "R&&D
    // &Now" ends as "R&D Now".
    text.remove(QLatin1Char('&'));
    text.replace(QChar(0xE000), QLatin1Char('&'));
    return text;
}

std::vector<QPushButton*> ButtonsLeftToRight(const QWidget* root)
{
    std::vector<QPushButton*> buttons;
    for (QPushButton* button : root->findChildren<QPushButton*>())
        buttons.push_back(button);
    // Positions are compared in the window's coordinates, since buttons in different containers
    // have unrelated x values of their own.
    std::sort(buttons.begin(), buttons.end(), [root](QPushButton* a, QPushButton* b) {
        return a->mapTo(root->window(), QPoint()).x() < b->mapTo(root->window(), QPoint()).x();
    });
    return buttons;
}

// Watches for the next dialog shown after it was made, from the event loop (also nested ones).
class DialogWatcher : public QObject
{
public:
    // Remembers the dialogs already visible, which are then not matched even if hidden and shown
    // again, and polls every 5 ms. The watcher deletes itself after an answer or a timeout, so it
    // must be created with new.
    DialogWatcher(std::function<void(QDialog*)> answer, int timeoutMs)
        : m_Answer(std::move(answer)), m_Result(std::make_shared<Answer>()), m_TimeoutMs(timeoutMs)
    {
        for (QWidget* widget : QApplication::allWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
                m_Before.emplace_back(dialog);
        m_Clock.start();
        m_Timer.setInterval(5);
        connect(&m_Timer, &QTimer::timeout, this, [this] { Poll(); });
        m_Timer.start();
    }
    std::shared_ptr<const Answer> Result() const { return m_Result; }

private:
    bool SeenBefore(QDialog* dialog) const
    {
        // An entry turns null when its dialog is destroyed, so a new dialog at the same address is
        // not taken for the old one.
        return std::any_of(m_Before.begin(), m_Before.end(),
                           [dialog](const QPointer<QDialog>& p) { return p.data() == dialog; });
    }

    QDialog* NewDialog() const
    {
        // A modal one takes the input, so it is the one being waited for.
        if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            if (!SeenBefore(modal))
                return modal;
        for (QWidget* widget : QApplication::allWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(widget))
                if (dialog->isVisible() && !SeenBefore(dialog))
                    return dialog;
        return nullptr;
    }

    void Poll()
    {
        if (QDialog* dialog = NewDialog()) {
            // Stopped before the answer runs, because the answer may enter a nested event loop
            // where another tick would answer a second time.
            m_Timer.stop();
            // The result is filled in before the callback, which may close or delete the dialog.
            m_Result->dialog = dialog;
            m_Result->wasModal = dialog->isModal();
            m_Result->windowTitle = dialog->windowTitle();
            m_Result->answered = true;
            deleteLater();
            m_Answer(dialog);
            return;
        }
        // Checked only on timer ticks, so a blocked event loop delays the failure. The result then
        // keeps answered as false.
        if (m_Clock.elapsed() > m_TimeoutMs) {
            m_Timer.stop();
            ADD_FAILURE() << "no dialog was shown within " << m_TimeoutMs << " ms";
            deleteLater();
        }
    }

    std::function<void(QDialog*)> m_Answer;
    std::shared_ptr<Answer> m_Result;
    int m_TimeoutMs;
    std::vector<QPointer<QDialog>> m_Before;
    QElapsedTimer m_Clock;
    QTimer m_Timer;
};

} // namespace

// The text must match exactly, case included; when several buttons match, the first in
// findChildren order is returned.
QPushButton* FindButton(const QWidget* root, const QString& text)
{
    for (QPushButton* button : root->findChildren<QPushButton*>())
        if (WithoutMnemonics(button->text()) == text)
            return button;
    ADD_FAILURE() << "no button \"" << text.toStdString() << "\"";
    return nullptr;
}

QStringList ButtonTexts(const QWidget* root)
{
    QStringList texts;
    for (QPushButton* button : ButtonsLeftToRight(root))
        texts << WithoutMnemonics(button->text());
    return texts;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    return QTest::qWaitFor(done, timeoutMs);
}

void FlushDeferredDeletes()
{
    QCoreApplication::processEvents();
    // processEvents leaves deferred deletions waiting when no event loop is running, so they are
    // sent explicitly; the null receiver means every object.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::shared_ptr<const Answer> AnswerNextDialog(std::function<void(QDialog*)> answer, int timeoutMs)
{
    // The timer cannot fire before the event loop runs, so the result is fetched before the
    // watcher can delete itself.
    return (new DialogWatcher(std::move(answer), timeoutMs))->Result();
}

std::shared_ptr<const Answer> AnswerNextDialog(int result, int timeoutMs)
{
    // done() also ends a blocking exec(), which then returns this result.
    return AnswerNextDialog([result](QDialog* dialog) { dialog->done(result); }, timeoutMs);
}

QImage Grab(QWidget* widget)
{
    return widget->grab().toImage();
}

QColor PixelAt(const QImage& grab, QPoint pos)
{
    // The image is in device pixels: at a ratio of 2, widget position (10, 5) is read at pixel
    // (20, 10).
    const qreal ratio = grab.devicePixelRatio();
    return QColor::fromRgba(grab.pixel(qRound(pos.x() * ratio), qRound(pos.y() * ratio)));
}

QColor PixelAt(QWidget* widget, QPoint pos)
{
    return PixelAt(Grab(widget), pos);
}

::testing::AssertionResult ColorNear(const QColor& actual, const QColor& expected, int tolerance)
{
    // The largest channel difference decides: with a tolerance of 6, a red value off by 7 fails
    // even when the other channels are equal.
    const int d =
        std::max({std::abs(actual.red() - expected.red()), std::abs(actual.green() - expected.green()),
                  std::abs(actual.blue() - expected.blue()), std::abs(actual.alpha() - expected.alpha())});
    if (d <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actual.name(QColor::HexArgb).toStdString() << " is not within " << tolerance << " of "
           << expected.name(QColor::HexArgb).toStdString();
}

void KeepScreensReachable()
{
    // Plain storage, which nothing frees at exit before the leak check runs; volatile, so that
    // the stores are kept although nothing reads them.
    [[maybe_unused]] static QScreen* volatile s_Screens[16];
    // Each call fills the slots from the first again; screens beyond the sixteenth are not kept.
    int i = 0;
    for (QScreen* screen : QGuiApplication::screens())
        if (i < 16)
            s_Screens[i++] = screen;
}

UrlRecorder::UrlRecorder()
{
    // The handler is looked up by name at run time, so Open must remain a slot with this name.
    for (const char* scheme : {"http", "https", "mailto", "file"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "Open");
    // The recorder is the browser.
    NSWorkspace::sharedWorkspace()->setBrowserCheckForTesting([](const QUrl&) { return true; });
}

UrlRecorder::~UrlRecorder()
{
    NSWorkspace::sharedWorkspace()->setBrowserCheckForTesting(nullptr);
    // The handlers point at this object, so they must go before it does; the schemes have to match
    // those in the constructor.
    for (const char* scheme : {"http", "https", "mailto", "file"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

} // namespace widgettest
