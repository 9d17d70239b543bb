#pragma once

// A status-bar menu whose entries are custom views: nine fixed commands and one entry per camera.
// The application shows the main window from its menu-bar icon instead; this menu is kept as a
// component. Main thread only.

#include <QMenu>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

class QLabel;
class QWidgetAction;

// One entry: its view inside a native menu item, with an identifier, a title and flags.
class NSItem
{
public:
    class IObserver
    {
    public:
        virtual void ItemActivated(const QString& id, bool checked, int kind) = 0;

    protected:
        ~IObserver() = default;
    };

    enum EKind
    {
        FixedItem = 0,
        CameraItem = 1,
    };

    NSItem(QMenu* menu, IObserver* observer, const QString& id, const QString& title, int order, EKind kind);
    virtual ~NSItem();

    const QString& Id() const { return m_Id; }
    const QString& Title() const { return m_Title; }
    EKind Kind() const { return m_Kind; }
    bool IsDisabled() const { return m_Disabled; }
    bool IsCheckable() const { return m_Checkable; }
    bool IsChecked() const { return m_Checked; }
    QWidget* View() const { return m_View; }
    QWidgetAction* MenuItem() const { return m_MenuItem; }

    void SetDisabled(bool disabled);
    void SetCheckable(bool checkable) { m_Checkable = checkable; }
    void SetChecked(bool checked);
    // Leaves room for a check mark left of the title, so that all titles line up.
    void SetCheckOffset(bool offset);
    void SetVisible(bool visible);
    // The mouse left: no highlight.
    void MouseExited();
    // A release on the entry: closes the menu 20 ms later and toggles and reports 30 ms later.
    void Released();

protected:
    void SetView(QWidget* view, QLabel* title, QLabel* check);
    virtual void Refresh() {}

    QMenu* m_Menu;
    IObserver* m_Observer;
    QString m_Id;
    QString m_Title;
    int m_Order;
    EKind m_Kind;
    bool m_Disabled = false;
    bool m_Checkable = false;
    bool m_Checked = false;
    bool m_CheckOffset = false;
    QWidget* m_View = nullptr; // owned by the menu item
    QLabel* m_TitleLabel = nullptr;
    QLabel* m_CheckLabel = nullptr;
    QWidgetAction* m_MenuItem = nullptr;
};

class NSBaseItem : public NSItem
{
public:
    NSBaseItem(QMenu* menu, IObserver* observer, const QString& id, const QString& title, int order);
};

class NSPyxaItem : public NSItem
{
public:
    NSPyxaItem(QMenu* menu, IObserver* observer, const QString& id, const QString& title,
               const QString& subtitle, int order);

    void SetSubtitle(const QString& text);
    void SetBattery(int level);
    void SetLockShown(bool shown);

    // The battery icon of a level: low below 45 %, mid to 74 %, full from 75 %.
    static QString BatteryIcon(int level);

private:
    QLabel* m_Subtitle = nullptr;
    QLabel* m_BatteryText = nullptr;
    QLabel* m_BatteryIcon = nullptr;
    QLabel* m_Lock = nullptr;
};

class QPyxaMenu : public QMenu, public NSItem::IObserver
{
    Q_OBJECT
public:
    explicit QPyxaMenu(QWidget* parent = nullptr);
    ~QPyxaMenu() override;

    // Adds a camera entry, or updates the one of that id.
    void AddOrUpdateCamera(const QString& id, const QString& title, const QString& subtitle, int battery,
                           bool lockShown, bool disabled, bool checkable);
    void RemoveCamera(const QString& id);
    void SetCameraStatus(const QString& id, const QString& text);
    void SetCameraBattery(const QString& id, int level);
    void SetCameraLockShown(const QString& id, bool shown);
    void SetCameraChecked(const QString& id, bool checked);
    // Every camera entry but `id` is disabled; the one of `id` is enabled.
    void DisableCamerasExcept(const QString& id);
    QStringList CameraIds() const;

    void SetAutorunChecked(bool checked);
    // "about", "autorun", "license" and "exit".
    void SetMainItemsEnabled(bool enabled);
    void SetUpdateEnabled(bool enabled);

    NSItem* Item(const QString& id) const;

    void ItemActivated(const QString& id, bool checked, int kind) override;

    // Whether the Option key counts as held; tests replace it.
    static bool (*s_OptionHeld)();

signals:
    void pyxaActionToggled(QString device, bool checked);
    void updateActionTriggered();
    void helpActionTriggered();
    void aboutActionTriggered();
    void autorunActionTriggered(bool checked);
    void licenseActionTriggered();
    void reportActionTriggered();
    void settingsActionTriggered();
    void debugActionTriggered();
    void exitActionTriggered();

public slots:
    void OnMenuABoutToShow();

private:
    void Align();

    std::map<QString, std::shared_ptr<NSItem>> m_Fixed;
    std::map<QString, std::shared_ptr<NSPyxaItem>> m_Cameras;
};

// The application's resources folder: the program's folder followed by "/../Resources/".
QString ResourcesFolder();
// Writes `data` unchanged to `path`; false, with a debug line, when it cannot.
bool WriteBufferToFile(const QString& path, const QByteArray& data);
