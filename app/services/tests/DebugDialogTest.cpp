// The debug window, with time driven through the host clock's test hook.

#include "services/DebugDialog.h"

#include "QtPrinters.h"
#include "support/widgets/WidgetTest.h"

#include <mach/mach_time_hook.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using widgettest::Find;

// Ticks of the fake clock per millisecond, so advancing by 500 ms adds 500,000,000 to g_now.
constexpr uint64_t c_ms = 1000000;
// Now() takes no argument, so the current fake time lives here, where both Now() and the tests
// reach it. It moves only when a test adds to it, so calls made between two such lines happen at
// the very same instant.
uint64_t g_now = 0;

uint64_t Now()
{
    return g_now;
}

// GoogleTest builds the fixture, m_window included, before it calls SetUp(), and destroys it after
// TearDown(). The window is therefore constructed and destroyed without the fake clock, which is
// in place only while the test body runs.
class DebugDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Setting the time anew, to one hour, keeps the steps of an earlier test from leaking into
        // the next one, since g_now outlives the fixture.
        g_now = 3600000 * c_ms;
        pyxa_mach::SetTickSourceForTest(&Now);
    }
    void TearDown() override { pyxa_mach::ResetForTest(); }

    QString Text(const char* label) const { return Find<QLabel>(&m_window, label)->text(); }
    void ShowTab(const char* page)
    {
        Find<QTabWidget>(&m_window, "tabWidget")->setCurrentWidget(Find<QWidget>(&m_window, page));
    }

    // The three values are read back by the tests below: force1080 off, the ostrek switch on, and
    // a latency of 350.
    DebugDialog m_window{false, true, 350};
};

TEST_F(DebugDialogTest, StatisticsAreShownAtMostOncePerPeriodAndOnlyWhereSeen)
{
    m_window.show();
    ShowTab("sync");
    struct SStep
    {
        const char* what;
        uint64_t advanceMs;
        const char* sync; // offered, and what the label shows afterwards
        const char* shown;
    };
    // Traced from the first text at 0 ms: s2 at 500 is dropped, s3 at 1001 is shown, s4 at 2000 is
    // only 999 after s3 and is dropped, s5 at 2001 is exactly 1000 after s3 and is shown. The
    // period counts from the last shown text, and its end is inclusive.
    const SStep steps[] = {
        {"first text", 0, "s1", "s1"},
        {"within the second: dropped", 500, "s2", "s1"},
        {"a dropped text does not delay the next", 501, "s3", "s3"},
        {"again within the second", 999, "s4", "s3"},
        {"exactly a second later", 1, "s5", "s5"},
    };
    for (const SStep& step : steps) {
        SCOPED_TRACE(step.what);
        g_now += step.advanceMs * c_ms;
        m_window.SetSyncInfo(QString::fromLatin1(step.sync));
        EXPECT_EQ(Text("sync_label"), QString::fromLatin1(step.shown));
    }

    // Another tab is current: the audio text is dropped without delaying the next one.
    m_window.SetAudioInfo(QStringLiteral("a1"));
    EXPECT_EQ(Text("audio_label"), QString());
    ShowTab("audio");
    m_window.SetAudioInfo(QStringLiteral("a2"));
    // The clock has not moved since s5 was shown, so this also proves that each kind of text has a
    // period of its own.
    EXPECT_EQ(Text("audio_label"), QStringLiteral("a2"));

    // Paused: nothing changes; afterwards the next text shows as soon as its time has come.
    ShowTab("video");
    Find<QCheckBox>(&m_window, "paused")->setChecked(true);
    // Five seconds is well past any period, so only the pause can explain the label that stays
    // empty.
    g_now += 5000 * c_ms;
    m_window.SetVideoInfo(QStringLiteral("v1"));
    EXPECT_EQ(Text("video_label"), QString());
    Find<QCheckBox>(&m_window, "paused")->setChecked(false);
    m_window.SetVideoInfo(QStringLiteral("v2"));
    EXPECT_EQ(Text("video_label"), QStringLiteral("v2"));

    // Reset: the next text of each kind at once, within the same second.
    m_window.SetVideoInfo(QStringLiteral("v3"));
    // v3 arrives at the same tick as v2 and is held back, which makes the reset below the only
    // reason for v4 to appear.
    EXPECT_EQ(Text("video_label"), QStringLiteral("v2"));
    QSignalSpy reset(&m_window, &DebugDialog::resetStatistics);
    QTest::mouseClick(Find<QPushButton>(&m_window, "reset_btn"), Qt::LeftButton);
    EXPECT_EQ(reset.size(), 1) << "one click, one signal";
    m_window.SetVideoInfo(QStringLiteral("v4"));
    EXPECT_EQ(Text("video_label"), QStringLiteral("v4"));

    // Every frame: no period, once the time set by the last text has come.
    Find<QCheckBox>(&m_window, "statistics_frequency")->click();
    // Showing v4 set the next time one second ahead, and switching to every frame does not cancel
    // that wait. The clock has to pass it first; then v5 and v6 are both accepted at one tick.
    g_now += 1000 * c_ms;
    m_window.SetVideoInfo(QStringLiteral("v5"));
    m_window.SetVideoInfo(QStringLiteral("v6"));
    EXPECT_EQ(Text("video_label"), QStringLiteral("v6"));
    // Back to the period: v6 left no wait behind, so v7 shows at once at the same tick, and it
    // starts the second in which v8 is dropped.
    Find<QCheckBox>(&m_window, "statistics_frequency")->click();
    m_window.SetVideoInfo(QStringLiteral("v7"));
    m_window.SetVideoInfo(QStringLiteral("v8"));
    EXPECT_EQ(Text("video_label"), QStringLiteral("v7"));

    // Hidden: nothing is shown.
    m_window.hide();
    g_now += 5000 * c_ms;
    m_window.SetVideoInfo(QStringLiteral("v9"));
    EXPECT_EQ(Text("video_label"), QStringLiteral("v7"));
}

TEST_F(DebugDialogTest, LogKeepsTheNewestTwentyLines)
{
    for (int i = 1; i <= 21; ++i)
        m_window.AddLogMessage(QStringLiteral("[10:00:00.000] line %1").arg(i));
    auto* list = Find<QListWidget>(&m_window, "msg_list");
    ASSERT_EQ(list->count(), 20);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("[10:00:00.000] line 2"));
    EXPECT_EQ(list->item(19)->text(), QStringLiteral("[10:00:00.000] line 21"));
}

TEST_F(DebugDialogTest, FieldsEmitOnlyAcceptableValues)
{
    EXPECT_EQ(m_window.windowTitle(), QStringLiteral("Debug"));
    EXPECT_EQ(Find<QTabWidget>(&m_window, "tabWidget")->currentWidget()->objectName(),
              QStringLiteral("settings"));
    auto* period = Find<QLineEdit>(&m_window, "periodicalUpdateEdit");
    // The setter takes milliseconds and the field shows whole minutes: 86400000 / 60000 is 1440.
    // The division drops the rest, so 59999 shows as 0, a value the field would not accept from
    // the user.
    m_window.SetUpdateInterval(86400000);
    EXPECT_EQ(period->text(), QStringLiteral("1440"));
    m_window.SetUpdateInterval(59999);
    EXPECT_EQ(period->text(), QStringLiteral("0"));

    QSignalSpy interval(&m_window, &DebugDialog::setUpdateInterval);
    QSignalSpy delay(&m_window, &DebugDialog::setStreamStopDelay);
    auto* stopDelay = Find<QLineEdit>(&m_window, "streamStopDelayValue");
    EXPECT_EQ(stopDelay->text(), QStringLiteral("2000"));
    struct SCase
    {
        QLineEdit* field;
        const char* text;
        QSignalSpy* spy;
        int emitted; // -1: nothing
    };
    // Both ends of the ranges are tried. The period takes 1 to 1440 minutes and is emitted in
    // milliseconds, so 5 becomes 300000; the stop delay refuses 0 and 10001 and emits its number
    // unscaled.
    const SCase cases[] = {
        {period, "0", &interval, -1},      {period, "1441", &interval, -1},
        {period, "5", &interval, 300000},  {period, "1440", &interval, 86400000},
        {stopDelay, "0", &delay, -1},      {stopDelay, "10001", &delay, -1},
        {stopDelay, "2500", &delay, 2500},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text);
        c.spy->clear();
        c.field->setText(QString::fromLatin1(c.text));
        // setText() puts even an unacceptable text into a QLineEdit; the Return key is what makes
        // the dialog judge the value and emit it.
        QTest::keyClick(c.field, Qt::Key_Return);
        if (c.emitted < 0) {
            EXPECT_TRUE(c.spy->isEmpty());
        } else {
            // Return triggers both returnPressed and editingFinished in a QLineEdit, so a handler
            // tied to both would be counted twice here.
            ASSERT_EQ(c.spy->size(), 1);
            EXPECT_EQ(c.spy->at(0).at(0).toInt(), c.emitted);
        }
    }

    QSignalSpy forced(&m_window, &DebugDialog::setForce1080);
    QSignalSpy ostrek(&m_window, &DebugDialog::enableOstrekSupport);
    QSignalSpy latency(&m_window, &DebugDialog::latencyChanged);
    Find<QCheckBox>(&m_window, "force1080")->setChecked(true);
    // Going from checked to partially checked does not change isChecked(), yet a signal is
    // expected for it too, carrying true. Only the unchecked state counts as off.
    Find<QCheckBox>(&m_window, "force1080")->setCheckState(Qt::PartiallyChecked);
    Find<QCheckBox>(&m_window, "force1080")->setChecked(false);
    ASSERT_EQ(forced.size(), 3);
    EXPECT_EQ(forced.at(1).at(0).toBool(), true);
    EXPECT_EQ(forced.at(2).at(0).toBool(), false);
    Find<QCheckBox>(&m_window, "ostrek_enable")->setChecked(false);
    ASSERT_EQ(ostrek.size(), 1);
    EXPECT_FALSE(ostrek.at(0).at(0).toBool());
    auto* spin = Find<QSpinBox>(&m_window, "latency");
    EXPECT_EQ(spin->value(), 350);
    // 50 lies below the range of the spin box, so the value settles at 99 and that is the number
    // emitted, once.
    spin->setValue(50);
    ASSERT_EQ(latency.size(), 1);
    EXPECT_EQ(latency.at(0).at(0).toInt(), 99);
}

TEST_F(DebugDialogTest, TheSecretBoxRevealsTheOstrekSwitchWithoutChangingIt)
{
    // A second window covers the opposite arguments and the upper bound: 5000 is cut to 1000.
    DebugDialog clamped(true, false, 5000, nullptr);
    EXPECT_TRUE(Find<QCheckBox>(&clamped, "force1080")->isChecked());
    EXPECT_EQ(Find<QSpinBox>(&clamped, "latency")->value(), 1000);

    // isVisible() is false for every child of a window that is not shown. Without this call the
    // first check below would hold for the wrong reason and the later one would fail.
    m_window.show();
    auto* ostrek = Find<QCheckBox>(&m_window, "ostrek_enable");
    EXPECT_FALSE(ostrek->isVisible()) << "hidden at every start, even when on";
    EXPECT_TRUE(ostrek->isChecked());
    QSignalSpy enabled(&m_window, &DebugDialog::enableOstrekSupport);
    QTest::mouseClick(Find<QCheckBox>(&m_window, "secret"), Qt::LeftButton);
    EXPECT_TRUE(ostrek->isVisible());
    EXPECT_TRUE(ostrek->isChecked());
    QTest::mouseClick(Find<QCheckBox>(&m_window, "secret"), Qt::LeftButton);
    EXPECT_FALSE(ostrek->isVisible());
    EXPECT_TRUE(ostrek->isChecked());
    EXPECT_TRUE(enabled.isEmpty());

    // Unchecked, the secret box paints nothing over the window's background.
    auto* secret = Find<QCheckBox>(&m_window, "secret");
    const QImage window = widgettest::Grab(&m_window);
    const QPoint origin = secret->mapTo(&m_window, QPoint());
    // The reference colour comes from the top right corner of the box itself. The loop then walks
    // its middle row in steps of 3 pixels and allows a difference of 2.
    const QColor background = widgettest::PixelAt(window, origin + QPoint(secret->width() - 1, 0));
    for (int x = 0; x < secret->width(); x += 3)
        EXPECT_TRUE(widgettest::ColorNear(
            widgettest::PixelAt(window, origin + QPoint(x, secret->height() / 2)), background, 2));
}

TEST_F(DebugDialogTest, EraseEmptiesTheSettings)
{
    // The names must match those the window uses, or the click would empty a different store than
    // the one checked here.
    QSettings settings(QStringLiteral("vendraco"), QStringLiteral("Pyxa Webcam App"));
    settings.setValue(QStringLiteral("Latency"), 300);
    settings.setValue(QStringLiteral("SkippedVersion"), QStringLiteral("1.6.0"));
    // sync() writes the two values out before the click; the second sync() takes in what the
    // window did to the store.
    settings.sync();
    QTest::mouseClick(Find<QPushButton>(&m_window, "eraseSettings"), Qt::LeftButton);
    settings.sync();
    EXPECT_TRUE(settings.allKeys().isEmpty());
    EXPECT_EQ(Find<QSpinBox>(&m_window, "latency")->value(), 350) << "the window keeps its fields";
}

TEST_F(DebugDialogTest, CrashMeEndsTheProgram)
{
    // In this style the child process starts the test program afresh and runs this test up to the
    // statement, instead of continuing from a bare fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(QTest::mouseClick(Find<QPushButton>(&m_window, "crashMeButton"), Qt::LeftButton), "");
}

} // namespace
