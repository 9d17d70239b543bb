/*
 * Exercises a checkbox bound to a one-byte mute control in both directions. The button takes its
 * state from the control, at construction and again on Notify, while a click writes the toggled
 * state. The fake's write log tells the two apart: it stays empty until the user clicks.
 */
#include "settings/CheckboxSetting.h"
#include "FakeCamera.h"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace settingstest;

namespace {

std::shared_ptr<FakeControl> Mute(uint8_t state)
{
    auto c = std::make_shared<FakeControl>(cid::Mute, CValue::UInt8, FakeControl::Kind::Network);
    c->SetCurrentValue(state);
    return c;
}

} // namespace

TEST(CheckboxSetting, ShowsTheCameraStateWithoutWritingIt)
{
    // Holds 1, so an unchecked box can only come from the failed read.
    auto refused = Mute(1);
    refused->Refuse(IControl::GetCurrent);
    // Of these values only 1 checks the box; 2 is nonzero and still shows unchecked.
    const std::pair<std::shared_ptr<FakeControl>, bool> cases[] = {
        {Mute(1), true}, {Mute(0), false}, {Mute(2), false}, {refused, false}};
    for (const auto& [control, checked] : cases) {
        CheckboxSetting box(control, nullptr, nullptr);
        EXPECT_EQ(box.Button()->isChecked(), checked);
        EXPECT_EQ(box.Button()->objectName(), "mute");
        EXPECT_TRUE(control->Writes().empty());
    }
}

TEST(CheckboxSetting, ClicksWriteTheNewStateOnce)
{
    auto control = Mute(0);
    CheckboxSetting box(control, nullptr, nullptr);
    box.show();

    QTest::mouseClick(box.Button(), Qt::LeftButton);
    ASSERT_EQ(control->Writes().size(), 1u);
    EXPECT_EQ(control->Writes()[0].size, 1);
    EXPECT_EQ(control->Written<uint8_t>(), 1);

    QTest::mouseClick(box.Button(), Qt::LeftButton);
    // The log is cumulative: one entry from each click.
    ASSERT_EQ(control->Writes().size(), 2u);
    EXPECT_EQ(control->Written<uint8_t>(), 0);
}

TEST(CheckboxSetting, FollowsTheCameraWithoutEcho)
{
    auto control = Mute(0);
    CheckboxSetting box(control, nullptr, nullptr);
    box.show();

    control->SetCurrentValue<uint8_t>(1);
    control->Notify();
    EXPECT_TRUE(box.Button()->isChecked());
    control->SetCurrentValue<uint8_t>(0);
    control->Notify();
    EXPECT_FALSE(box.Button()->isChecked());
    EXPECT_TRUE(control->Writes().empty());
}
