/*
 * Shows a camera's on/off state as a checkable 24 by 24 icon button and writes the user's clicks
 * back to the camera. Camera to button runs through ReadState, called by the constructor and by
 * OnControlUpdated, with the button's signals blocked. Button to camera runs through
 * on_mute_toggled, which Qt connects by name at the end of setupUi, so the button must exist and
 * carry its object name by then.
 */
#include "settings/CheckboxSetting.h"

#include "settings/SettingsResources.h"

#include <QCoreApplication>
#include <QIcon>
#include <QPushButton>
#include <QSignalBlocker>

#include <cstdint>

namespace Ui {

class CheckboxSetting
{
public:
    QPushButton* mute;

    void setupUi(QWidget* form)
    {
        if (form->objectName().isEmpty())
            form->setObjectName(QString::fromUtf8("CheckboxSetting"));
        form->resize(24, 24);
        QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        policy.setHorizontalStretch(0);
        policy.setVerticalStretch(0);
        policy.setHeightForWidth(form->sizePolicy().hasHeightForWidth());
        form->setSizePolicy(policy);
        form->setMinimumSize(QSize(24, 24));
        form->setMaximumSize(QSize(24, 24));
        form->setStyleSheet(QString::fromUtf8(
            "\n    QPushButton#mute { border-radius:4px; border-style: none; background:none; }\n    "
            "QPushButton::pressed#mute { border-radius:4px; border-style: none; background:#161618; }\n  "));
        mute = new QPushButton(form);
        // This name is used twice: connectSlotsByName pairs it with on_mute_toggled, and the style
        // sheet selects by #mute. If it changed without the slot, clicks would no longer reach the
        // camera.
        mute->setObjectName(QString::fromUtf8("mute"));
        mute->setGeometry(QRect(0, 0, 24, 24));
        policy.setHeightForWidth(mute->sizePolicy().hasHeightForWidth());
        mute->setSizePolicy(policy);
        mute->setMinimumSize(QSize(24, 24));
        mute->setMaximumSize(QSize(24, 24));
        QIcon icon;
        icon.addFile(QString::fromUtf8(":/imgs/res/muted.svg"), QSize(), QIcon::Normal, QIcon::Off);
        icon.addFile(QString::fromUtf8(":/imgs/res/unmuted.svg"), QSize(), QIcon::Normal, QIcon::On);
        mute->setIcon(icon);
        mute->setIconSize(QSize(14, 14));
        mute->setCheckable(true);
        mute->setChecked(false);
        form->setWindowTitle(QCoreApplication::translate("CheckboxSetting", "Form", nullptr));
        mute->setText(QString());
        QMetaObject::connectSlotsByName(form);
    }
};

} // namespace Ui

CheckboxSetting::CheckboxSetting(const ControlP& control, BaseControlSetting::IObserver* observer,
                                 QWidget* parent)
    : WidgetControlSetting(control, observer, parent), m_ui(std::make_unique<Ui::CheckboxSetting>())
{
    InitSettingsResources();
    m_ui->setupUi(this);
    ReadState();
}

// Defined here, where Ui::CheckboxSetting is complete: the header only declares it, and unique_ptr
// cannot delete an incomplete type.
CheckboxSetting::~CheckboxSetting() = default;

QPushButton* CheckboxSetting::Button() const
{
    return m_ui->mute;
}

void CheckboxSetting::OnControlUpdated()
{
    ReadState();
}

void CheckboxSetting::ReadState()
{
    std::uint8_t state = 0; // a refused read shows the muted icon
    m_control->Request(ICameraDevice::IControl::GetCurrent, &state, 1);
    // The camera's own state is not written back: an echo arriving after a newer change on the
    // camera would undo it.
    const QSignalBlocker blocker(m_ui->mute);
    // Only exactly 1 counts as on: a reply of 2 would leave the button unchecked, just as 0 does.
    m_ui->mute->setChecked(state == 1);
}

void CheckboxSetting::on_mute_toggled(bool checked)
{
    std::uint8_t state = checked ? 1 : 0;
    m_control->Request(ICameraDevice::IControl::SetCurrent, &state, 1);
}
