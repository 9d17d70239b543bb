/*
 * Exercises a row of option buttons bound to one control: which option is checked for a value, how
 * camera changes move the check mark, and what a press writes. The fake control gets its value
 * before MakeRow, because building the row already picks the selection. After that Notify plays
 * the camera and Release plays the user. The control's write log and the observer's reports then
 * show which side caused the change.
 */
#include "settings/ButtonGroupSetting.h"
#include "FakeCamera.h"
#include "settings/SettingsTables.h"

#include <QAbstractButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace settingstest;

namespace {

// An option row for a control, with the options of its table row; `disabled` option indexes get
// disabled buttons.
std::unique_ptr<ButtonGroupSetting> MakeRow(const std::shared_ptr<FakeControl>& control,
                                            RecordingObserver* observer, std::set<int> disabled = {})
{
    auto row = std::make_unique<ButtonGroupSetting>(control, observer, nullptr);
    row->SetControlId(control->Id());
    // The control's id must have a row in the table, as the result is dereferenced directly.
    const ButtonGroupConfig* config = FindButtonGroupConfig(control->Id());
    // Options are added in table order, so the index here is also the id that Button, Selected and
    // `disabled` use.
    for (std::size_t i = 0; i < config->options.size(); ++i)
        row->AddOption(config->options[i].text, config->options[i].value, disabled.count(int(i)) != 0);
    return row;
}

std::shared_ptr<FakeControl> ExposureMode(uint8_t value)
{
    auto c = std::make_shared<FakeControl>(cid::AutoExposureMode, CValue::UInt8);
    c->SetCurrentValue(value);
    return c;
}

// A full click through Qt's event handling, so a disabled button ignores it as it would for a
// user.
void Release(ButtonGroupSetting& row, int id)
{
    QTest::mouseClick(row.Button(id), Qt::LeftButton);
}

} // namespace

TEST(ButtonGroupSetting, BuildChecksTheFirstNearestOption)
{
    struct Case
    {
        std::shared_ptr<FakeControl> control;
        int expected;
    };
    auto sharpness = std::make_shared<FakeControl>(cid::Sharpness_Normalized, CValue::Double);
    sharpness->SetCurrentValue(0.4);
    // A successful read of 4 would check option 1, so the expected 2 shows that the refused read
    // was not used.
    auto refused = ExposureMode(4);
    refused->Refuse(IControl::GetCurrent);
    const Case cases[] = {
        {ExposureMode(6), 0}, // "Auto" 8 and "Shutter" 4 are both 2 away: the earlier wins
        {ExposureMode(1), 2},
        {sharpness, 1}, // 0.4 is nearest to "Medium" 0.0
        {refused, 2},   // a failed read holds 0: nearest to "Manual" 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control->Name());
        RecordingObserver observer;
        auto row = MakeRow(c.control, &observer);
        EXPECT_EQ(row->Selected(), c.expected);
        EXPECT_TRUE(row->Button(c.expected)->isChecked());
        EXPECT_TRUE(c.control->Writes().empty());
        EXPECT_TRUE(observer.m_reports.empty());
    }
}

TEST(ButtonGroupSetting, CameraUpdatesMoveTheSelectionWithoutWriting)
{
    auto control = ExposureMode(4);
    RecordingObserver observer;
    auto row = MakeRow(control, &observer);
    ASSERT_EQ(row->Selected(), 1); // "Shutter"

    // 6 is as near to "Auto" as to "Shutter": the selection stays, and the page hears the value.
    control->SetCurrentValue<uint8_t>(6);
    control->Notify();
    // A row built at 6 would check option 0; on an update the tie goes to the option already
    // checked.
    EXPECT_EQ(row->Selected(), 1);
    ASSERT_EQ(observer.m_reports.size(), 1u);
    EXPECT_EQ(CValue::ToInt(observer.m_reports[0].value), 6);
    EXPECT_FALSE(observer.m_reports[0].userAction);
    // The same value again is no news.
    control->Notify();
    EXPECT_EQ(observer.m_reports.size(), 1u);
    // Emptied so that the count of 1 below covers the next update alone.
    observer.m_reports.clear();

    // 1 is "Manual": checked and reported once as the camera's own change.
    control->SetCurrentValue<uint8_t>(1);
    control->Notify();
    EXPECT_EQ(row->Selected(), 2);
    EXPECT_TRUE(row->Button(2)->isChecked());
    ASSERT_EQ(observer.m_reports.size(), 1u);
    EXPECT_EQ(observer.m_reports[0].controlId, cid::AutoExposureMode);
    EXPECT_EQ(CValue::ToInt(observer.m_reports[0].value), 1);
    EXPECT_FALSE(observer.m_reports[0].userAction);
    // Moving the check mark for the camera must not send its own value back to it.
    EXPECT_TRUE(control->Writes().empty());
}

TEST(ButtonGroupSetting, PressWritesOnceAndReportsTheValueReadBack)
{
    auto control = ExposureMode(8);
    RecordingObserver observer;
    auto row = MakeRow(control, &observer);
    row->show();

    // The checked option: nothing to write.
    Release(*row, 0);
    EXPECT_TRUE(control->Writes().empty());
    EXPECT_TRUE(observer.m_reports.empty());

    Release(*row, 2);
    ASSERT_EQ(control->Writes().size(), 1u);
    EXPECT_EQ(control->Written<uint8_t>(), 1);
    EXPECT_EQ(row->Selected(), 2);
    ASSERT_EQ(observer.m_reports.size(), 1u);
    EXPECT_EQ(CValue::ToInt(observer.m_reports[0].value), 1);
    // The flag separates a press from a camera change, which reports false.
    EXPECT_TRUE(observer.m_reports[0].userAction);
}

TEST(ButtonGroupSetting, RefusedWriteRestoresTheCheckMark)
{
    auto control = ExposureMode(8);
    control->AcceptWrites(false);
    RecordingObserver observer;
    auto row = MakeRow(control, &observer);
    row->show();

    Release(*row, 1);
    // A refused write is still logged, so one entry means the press was tried once and not
    // repeated.
    EXPECT_EQ(control->Writes().size(), 1u);
    EXPECT_EQ(row->Selected(), 0);
    EXPECT_TRUE(row->Button(0)->isChecked());
    EXPECT_FALSE(row->Button(1)->isChecked());
    // The camera still holds 8, so there is no new value to report.
    EXPECT_TRUE(observer.m_reports.empty());
}

TEST(ButtonGroupSetting, DisabledOptionCannotBePressedButShowsTheCameraValue)
{
    auto control = ExposureMode(8);
    RecordingObserver observer;
    // Option 0 matches the camera's 8 and option 1 is the one pressed, so both sides of the rule
    // are covered: disabled options show a value but take no press.
    auto row = MakeRow(control, &observer, {0, 1});
    row->show();
    EXPECT_TRUE(row->Button(0)->isChecked());
    EXPECT_FALSE(row->Button(0)->isEnabled());

    Release(*row, 1);
    EXPECT_TRUE(control->Writes().empty());
    EXPECT_EQ(row->Selected(), 0);
}
