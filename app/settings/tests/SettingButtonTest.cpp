#include "settings/SettingButton.h"

#include <QButtonGroup>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Bright: icon in its normal mode, title opaque; dim: icon disabled, title at alpha 152.
bool IsBright(const SettingButton& button)
{
    const auto* icon = button.findChild<SettingButton::IconLabel*>("icon");
    const auto* name = button.findChild<QLabel*>("name");
    const int alpha = name->palette().color(QPalette::Active, name->foregroundRole()).alpha();
    EXPECT_EQ(icon->iconMode() == QIcon::Normal, alpha == 255) << "icon and title disagree";
    EXPECT_TRUE(alpha == 255 || alpha == 152) << alpha;
    return alpha == 255;
}

} // namespace

TEST(SettingButton, LookFollowsCheckStateAndPresses)
{
    QWidget column;
    QButtonGroup group;
    auto* first = new SettingButton("Exposure", ":/imgs/res/setting_aperture.svg", &column);
    auto* second = new SettingButton("Brightness", ":/imgs/res/setting_brightness.svg", &column);
    second->move(0, 40);
    group.addButton(first, 0);
    group.addButton(second, 1);
    column.show();

    EXPECT_EQ(first->findChild<QLabel*>("name")->text(), "Exposure");
    EXPECT_EQ(first->sizeHint(), QSize(128, 32));
    EXPECT_FALSE(IsBright(*first));
    EXPECT_FALSE(first->findChild<QLabel*>("icon")->pixmap(Qt::ReturnByValue).isNull());

    first->setChecked(true);
    EXPECT_TRUE(IsBright(*first));
    second->setChecked(true); // the group unchecks the first
    EXPECT_FALSE(IsBright(*first));
    EXPECT_TRUE(IsBright(*second));

    // A left press brightens a dim tab; released outside it dims again and nothing is selected.
    QTest::mousePress(first, Qt::LeftButton);
    EXPECT_TRUE(IsBright(*first));
    QTest::mouseRelease(first, Qt::LeftButton, {}, QPoint(200, 10));
    EXPECT_FALSE(IsBright(*first));
    EXPECT_TRUE(second->isChecked());

    // The checked tab, pressed and released outside, dims although it stays checked.
    QTest::mousePress(second, Qt::LeftButton);
    QTest::mouseRelease(second, Qt::LeftButton, {}, QPoint(200, 10));
    EXPECT_TRUE(second->isChecked());
    EXPECT_FALSE(IsBright(*second));

    // Another button changes nothing.
    QTest::mousePress(first, Qt::RightButton);
    EXPECT_FALSE(IsBright(*first));
    QTest::mouseRelease(first, Qt::RightButton);
    EXPECT_FALSE(first->isChecked());
}
