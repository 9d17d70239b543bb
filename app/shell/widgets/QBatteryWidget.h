#pragma once

// A camera's battery in a settings page's header: an icon for the charge and the percentage.

#include <QWidget>

#include <memory>

namespace Ui {
class QBatteryWidget;
}

class QBatteryWidget : public QWidget
{
    Q_OBJECT
public:
    explicit QBatteryWidget(QWidget* parent = nullptr);
    ~QBatteryWidget() override;

    // A negative level: no known charge.
    void SetBattery(int level, bool charging);

    // The resource of the icon shown.
    const QString& Icon() const { return m_icon; }
    // The icon of a charge, as every battery indicator shows it.
    static QString IconFor(int level, bool charging);

private:
    std::unique_ptr<Ui::QBatteryWidget> m_ui;
    QString m_icon;
};
