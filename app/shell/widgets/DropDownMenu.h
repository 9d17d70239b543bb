#pragma once

// The application's drop-down menu and its rows, and the two-line camera item that heads every
// camera settings page. The rows show an icon and a text, and optionally a second icon at the
// right edge that doubles as a check mark. Main thread only.

#include <QIcon>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>

namespace Ui {
class DropDownItem;
class DropDownActionWidget;
class DropDownMenu;
class MultilineDropDownItem;
} // namespace Ui

// The resource of the camera-state icon of (wireless, connected, active); empty for the states
// without one.
QString CameraStateIcon(bool wireless, bool connected, bool active);

// A row's content: an icon (the camera-state icon, or one of its own) and a name.
class DropDownItem : public QWidget
{
    Q_OBJECT
public:
    explicit DropDownItem(QWidget* parent = nullptr);
    DropDownItem(const QString& name, bool wireless, bool connected, bool active, QWidget* parent = nullptr);
    ~DropDownItem() override;

    void SetFontPixelSize(int px);
    void SetIconSize(int n);
    // Replaces the state icon from now on.
    void SetIcon(const QString& path);
    void HideIcon();
    void SetText(const QString& text);

private:
    void ShowIcon();

    std::unique_ptr<Ui::DropDownItem> m_ui;
    std::uint8_t m_state = 1;
    std::unique_ptr<QIcon> m_customIcon;
};

// One row of the menu: a flat button with its item and, for a row whose icon sits at the right
// edge, that icon in the tick place; a checkable row shows its checked icon there while checked.
class DropDownActionWidget : public QPushButton
{
    Q_OBJECT
public:
    DropDownActionWidget(const QString& id, const QString& text, const QString& icon_path, bool icon_on_right,
                         QSize tick_size, QWidget* parent = nullptr);
    ~DropDownActionWidget() override;

    // Makes the row checkable, showing this icon while checked.
    void SetCheckedIcon(const QString& path);
    // Only for a checkable row.
    void SetChecked(bool on);
    void SetTickIconSize(QSize size);

    const QString& Id() const { return m_id; }
    bool IsCheckable() const { return m_checkable; }
    bool IsChecked() const { return m_checked; }

signals:
    // The row was released: its id and the value it now stands for.
    void OnItemSelected(QString id, bool checked);

private slots:
    void on_DropDownActionWidget_released();

private:
    void ShowTick();

    std::unique_ptr<Ui::DropDownActionWidget> m_ui;
    QString m_id;
    QIcon m_icon;
    bool m_checkable = false;
    bool m_checked = false;
    QIcon m_checkedIcon;
};

// The frameless popup that holds the rows and separators, in the order they were added.
class DropDownMenu : public QWidget
{
    Q_OBJECT
public:
    explicit DropDownMenu(QWidget* parent = nullptr);
    ~DropDownMenu() override;

    // The row of that id: a new one, or the one already made for the id, appended to the menu.
    std::shared_ptr<DropDownActionWidget> AddAction(const QString& id, const QString& text,
                                                    const QString& icon_path, bool icon_on_right,
                                                    bool hide_on_click);
    void AddSeparator();
    // Nothing when no row has that id.
    void SetChecked(const QString& id, bool on);

    DropDownActionWidget* Action(const QString& id) const;

    // Hiding, however it comes, tells onAboutToHide.
    void setVisible(bool visible) override;

signals:
    void onAboutToHide();

private:
    std::unique_ptr<Ui::DropDownMenu> m_ui;
    std::map<QString, std::shared_ptr<DropDownActionWidget>> m_items;
};

// The head of a camera settings page: the camera-state icon, the name and one line of
// connection information, shown only when there is some.
class MultilineDropDownItem : public QWidget
{
    Q_OBJECT
public:
    explicit MultilineDropDownItem(QWidget* parent = nullptr);
    ~MultilineDropDownItem() override;

    // Changes nothing for a state without an icon.
    void SetState(bool wireless, bool connected, bool active);
    void SetName(const QString& name);
    void SetConnectionInfo(const QString& text);

    std::uint8_t State() const { return m_state; }

private:
    std::unique_ptr<Ui::MultilineDropDownItem> m_ui;
    std::uint8_t m_state = 4;
};
