#include "FakeCamera.h"

#include <QStackedLayout>
#include <QTest>

#include <gtest/gtest.h>

using namespace settingstest;

namespace {

// The smallest control widget: counts how often it re-reads its control.
class Probe : public WidgetControlSetting
{
public:
    Probe(const ControlP& control, QWidget* parent) : WidgetControlSetting(control, nullptr, parent) {}
    void OnControlUpdated() override { ++m_updates; }
    bool ApplyValue() override { return false; }

    int m_updates = 0;
};

// Generous: the machine may be loaded.
constexpr int c_WaitMs = 10000;

} // namespace

TEST(ControlSetting, UsbControlIsPolledWhileVisible)
{
    auto control = std::make_shared<FakeControl>(cid::Brightness, CValue::Int16);
    QWidget page;
    Probe probe(control, &page);
    EXPECT_EQ(control->Observer(), &probe);
    EXPECT_FALSE(probe.IsPolling());

    page.show();
    // Refreshed at once on show, before any tick.
    EXPECT_EQ(control->RefreshCount(), 1);
    EXPECT_EQ(probe.m_updates, 1);
    EXPECT_TRUE(probe.IsPolling());
    EXPECT_TRUE(QTest::qWaitFor([&] { return probe.m_updates >= 3; }, c_WaitMs));

    // A second show while polling refreshes again but keeps the one timer: once hidden, no tick
    // arrives any more.
    QShowEvent show;
    QCoreApplication::sendEvent(&probe, &show);
    probe.SetVisible(false);
    EXPECT_FALSE(probe.IsPolling());
    const int refreshes = control->RefreshCount();
    QTest::qWait(3 * BaseControlSetting::c_PollIntervalMs);
    EXPECT_EQ(control->RefreshCount(), refreshes);

    // Shown again: an immediate refresh, and polling resumes.
    probe.SetVisible(true);
    EXPECT_EQ(control->RefreshCount(), refreshes + 1);
    EXPECT_TRUE(probe.IsPolling());
}

TEST(ControlSetting, NetworkControlTicksChangeNothing)
{
    auto control = std::make_shared<FakeControl>(cid::Brightness, CValue::Double, FakeControl::Kind::Network);
    Probe probe(control, nullptr);
    probe.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return control->RefreshCount() >= 3; }, c_WaitMs));
    EXPECT_EQ(probe.m_updates, 0);
    // Its updates arrive as notifications instead.
    control->Notify();
    EXPECT_EQ(probe.m_updates, 1);
}

TEST(ControlSetting, OnlyTheCurrentPagePolls)
{
    auto first = std::make_shared<FakeControl>(cid::Brightness, CValue::Int16);
    auto second = std::make_shared<FakeControl>(cid::Contrast, CValue::UInt16);
    QWidget window;
    auto* stack = new QStackedLayout(&window);
    auto* page0 = new QWidget;
    auto* page1 = new QWidget;
    stack->addWidget(page0);
    stack->addWidget(page1);
    Probe probe0(first, page0);
    Probe probe1(second, page1);
    window.show();
    EXPECT_TRUE(probe0.IsPolling());
    EXPECT_FALSE(probe1.IsPolling());
    EXPECT_EQ(second->RefreshCount(), 0);

    stack->setCurrentIndex(1);
    EXPECT_FALSE(probe0.IsPolling());
    EXPECT_TRUE(probe1.IsPolling());
    EXPECT_EQ(second->RefreshCount(), 1);

    window.hide();
    EXPECT_FALSE(probe1.IsPolling());
}

TEST(ControlSetting, ObserverSlotBelongsToTheNewestWidget)
{
    auto control = std::make_shared<FakeControl>(cid::Brightness, CValue::Int16);
    auto older = std::make_unique<Probe>(control, nullptr);
    auto newer = std::make_unique<Probe>(control, nullptr);
    EXPECT_EQ(control->Observer(), newer.get());

    // The older widget goes first: the newer one keeps hearing of the control.
    older.reset();
    EXPECT_EQ(control->Observer(), newer.get());
    control->Notify();
    EXPECT_EQ(newer->m_updates, 1);

    newer->show();
    EXPECT_TRUE(newer->IsPolling());
    newer.reset();
    EXPECT_EQ(control->Observer(), nullptr);
    EXPECT_EQ(control.use_count(), 1);
}
