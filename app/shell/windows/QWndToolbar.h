#pragma once

// The strip at the top of the main window: a Home button that returns to the camera list, one
// tab per camera page and a menu button that opens the application's drop-down menu. It turns
// clicks into signals for the main window and swallows the release that ends a window drag.
// Main thread only.

#include <QButtonGroup>
#include <QMap>
#include <QPushButton>
#include <QRect>
#include <QVector>
#include <QWidget>

#include <memory>

class DropDownMenu;
class QHBoxLayout;
class QHiResLabel;
class QLabel;
class QSpacerItem;

namespace Ui {

class QWndToolbar
{
public:
    QHBoxLayout* horizontalLayout = nullptr;
    QPushButton* main_page = nullptr;
    QHBoxLayout* tab_container = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QPushButton* menu = nullptr;

    void setupUi(QWidget* toolbar);
};

class QTabButton
{
public:
    QHBoxLayout* horizontalLayout = nullptr;
    QHiResLabel* icon = nullptr;
    QLabel* name = nullptr;

    void setupUi(QPushButton* button);
};

} // namespace Ui

// The tab of one camera page.
class QTabButton : public QPushButton
{
    Q_OBJECT
public:
    QTabButton(const QString& id, const QString& name, bool wireless, QWidget* parent = nullptr);
    ~QTabButton() override;

    const QString& Id() const { return m_Id; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    QString m_Id;
    std::unique_ptr<Ui::QTabButton> m_Ui;
};

class QWndToolbar : public QWidget
{
    Q_OBJECT
public:
    explicit QWndToolbar(QWidget* parent = nullptr);
    ~QWndToolbar() override;

    // A new tab, not selected; one already made for the id stays in the strip.
    bool AddTab(const QString& id, const QString& name, bool wireless);
    // Removing the selected tab selects Home and tells mainPageClicked.
    void RemoveTab(const QString& id);
    void SetAutorunChecked(bool on);
    // The next mouse release on a button ends a window drag and is no click.
    void IgnoreNextRelease() { m_IgnoreNextRelease = true; }

    DropDownMenu* Menu() const { return m_Menu; }
    QTabButton* Tab(const QString& id) const { return m_Tabs.value(id); }
    // Where the menu opens for a menu of `menuSize`, given the toolbar's bottom-right pixel in
    // global coordinates: 8 pixels below, its right edge 9 pixels left of that pixel.
    static QRect MenuGeometry(const QPoint& bottomRight, const QSize& menuSize);

signals:
    void rectsToIgnoreUpdate(QVector<QRect> rects);
    void mainPageClicked();
    void sourceClicked(QString id);
    void AppHelp();
    void AppAbout();
    void AppReportAProblem();
    void AppQuit();
    void AppUpdate();
    void AppLicenses();
    void AppAutorun(bool on);

public slots:
    void hideMenu();

private slots:
    void onBtnClicked(QAbstractButton* btn);
    void onMenuClicked();
    void OnAppHelp();
    void OnAppAbout();
    void OnAppReportAProblem();
    void OnAppQuit();
    void OnAppUpdate();
    void OnAppAutorun(QString id, bool checked);
    void menuAboutToHide();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void moveEvent(QMoveEvent*) override {}
    void resizeEvent(QResizeEvent*) override {}

private:
    std::unique_ptr<Ui::QWndToolbar> m_Ui;
    QButtonGroup m_Group;
    DropDownMenu* m_Menu = nullptr; // a child of the toolbar's parent
    QMap<QString, QTabButton*> m_Tabs;
    bool m_IgnoreNextRelease = false;
};
