#pragma once

// The tab button of one settings page: a flat, checkable 128 x 32 button (the page widens it for a
// title drawn wider) with the page's icon and title. It draws its state only: bright while checked
// or pressed, dim otherwise.

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include <memory>

namespace Ui {
class SettingButton;
}

class SettingButton : public QPushButton
{
    Q_OBJECT
public:
    // A label that renders its icon in a given mode at the label's size and the screen's pixel
    // ratio.
    class IconLabel : public QLabel
    {
    public:
        explicit IconLabel(QWidget* parent) : QLabel(parent) {}
        void setIcon(const QIcon& icon, QIcon::Mode mode);
        void setIconMode(QIcon::Mode mode);
        QIcon::Mode iconMode() const { return m_mode; }

    private:
        void Render();

        QIcon m_icon;
        QIcon::Mode m_mode = QIcon::Normal;
    };

    explicit SettingButton(QWidget* parent);
    SettingButton(const QString& text, const QString& icon, QWidget* parent);
    ~SettingButton() override;

    void SetIcon(const QString& icon);
    void SetText(const QString& text);
    // The width that shows the whole title: the form's 128, or more where the font draws the title
    // wider than the form was made for.
    int TitleWidth() const;

    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSizeHint() const override { return minimumSize(); }

public slots:
    void onToggled(bool checked);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void SetBright(bool bright);

    std::unique_ptr<Ui::SettingButton> m_ui;
};
