#pragma once

// A label showing an icon rendered for the pixel ratio of the screen its window is on, again
// whenever the window moves to another screen or the label is resized.

#include <QIcon>
#include <QLabel>
#include <QPointer>

class QHiResLabel : public QLabel
{
    Q_OBJECT
public:
    explicit QHiResLabel(QWidget* parent = nullptr);

    void setIcon(const QIcon& icon, QIcon::Mode mode = QIcon::Normal);
    void setIcon(const QString& resource, QIcon::Mode mode = QIcon::Normal);
    void setIconMode(QIcon::Mode mode);
    // A size of at least 0 x 0 renders at that size; any other at the label's own size.
    void setIconSize(const QSize& size);

public slots:
    void updatePixmap();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FollowScreenChanges();

    QIcon m_Icon;
    QIcon::Mode m_IconMode = QIcon::Normal;
    QSize m_IconSize{-1, -1};
    QPointer<QWindow> m_FollowedWindow; // the native window whose screen changes render again
};
