#pragma once

// One camera row of the camera list: icon, name, battery, status and one action button. The row
// only shows and reports its button; the connection manager decides. Main thread only.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <map>
#include <memory>

class QHBoxLayout;
class QHiResLabel;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace Ui {
class QSourceItem;
class QSourceList;
} // namespace Ui

class QSourceItem : public QWidget
{
    Q_OBJECT
public:
    enum EButton : int
    {
        Connect = 0,
        Disconnect = 1,
        SwitchToWireless = 2,
        Configure = 3,
        CameraIsBusy = 4,
        Cancel = 5,
    };
    Q_ENUM(EButton)

    // The captions, by button value.
    static const QStringList s_buttonTexts;

    QSourceItem(const QString& id, const QString& name, const QString& icon, Qt::Alignment iconAlignment,
                int battery, bool charging, const QString& status, EButton button, QWidget* parent = nullptr);
    ~QSourceItem() override;

    // Everything but the icon and its alignment.
    void Update(const QString& name, int battery, bool charging, const QString& status, EButton button);
    void SetName(const QString& text);
    void SetStatus(const QString& text);
    // A negative level shows the charging icon without a percentage.
    void SetBattery(int level, bool charging);
    void SetButton(EButton button);

    const QString& Id() const { return m_Id; }
    EButton Button() const { return m_Button; }
    const QString& Status() const { return m_Status; }

signals:
    void sourceButtonClicked(const QString& id, QSourceItem::EButton button);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void ElideStatus();

    QString m_Id;
    EButton m_Button = Connect;
    std::unique_ptr<Ui::QSourceItem> m_Ui;
    QString m_Status;
};

// A titled list of camera rows, keyed by camera id and shown in the order they were added. It
// hides itself while it has no row.
class QSourceList : public QWidget
{
    Q_OBJECT
public:
    explicit QSourceList(QWidget* parent = nullptr);
    ~QSourceList() override;

    // An empty path hides the icon.
    void SetTitleIcon(const QString& path);
    // An empty text hides the title.
    void SetTitle(const QString& text);

    // A new row, or the existing row of that id updated (its icon stays).
    void AddSource(const QString& id, const QString& name, const QString& icon, Qt::Alignment iconAlignment,
                   int battery, bool charging, const QString& status, QSourceItem::EButton button);
    void RemoveSource(const QString& id);
    bool HasSource(const QString& id) const;
    int Count() const;

    // An id without a row is ignored.
    void SetSourceName(const QString& id, const QString& name);
    void SetSourceStatus(const QString& id, const QString& text);
    void SetSourceBattery(const QString& id, int level, bool charging);
    void SetSourceButton(const QString& id, QSourceItem::EButton button);

    // The row of an id, or null.
    QSourceItem* Source(const QString& id) const;

signals:
    void sourceButtonClicked(const QString& id, QSourceItem::EButton button);
    void listUpdated();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<Ui::QSourceList> m_Ui;
    std::map<QString, QSourceItem*> m_Sources;
};

Q_DECLARE_METATYPE(QSourceItem::EButton)
