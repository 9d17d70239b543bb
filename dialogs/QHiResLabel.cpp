/*
 * Keeps icon, mode and size and renders the pixmap from them in updatePixmap, which the setters, a
 * resize and a screen change all lead to. The screen is followed through the native window, which
 * may not exist yet at construction, so each show tries again.
 */
#include "dialogs/QHiResLabel.h"

#include <QScreen>
#include <QWindow>

QHiResLabel::QHiResLabel(QWidget* parent) : QLabel(parent)
{
    FollowScreenChanges();
}

void QHiResLabel::setIcon(const QIcon& icon, QIcon::Mode mode)
{
    m_Icon = icon;
    m_IconMode = mode;
    updatePixmap();
}

void QHiResLabel::setIcon(const QString& resource, QIcon::Mode mode)
{
    setIcon(QIcon(resource), mode);
}

void QHiResLabel::setIconMode(QIcon::Mode mode)
{
    m_IconMode = mode;
    updatePixmap();
}

void QHiResLabel::setIconSize(const QSize& size)
{
    m_IconSize = size;
    updatePixmap();
}

void QHiResLabel::updatePixmap()
{
    // With 16 x 16 set, that size wins; with the initial -1 x -1 the label's current size is used.
    const QSize target = m_IconSize.width() >= 0 && m_IconSize.height() >= 0 ? m_IconSize : size();
    QWindow* window = this->window()->windowHandle();
    setPixmap(window != nullptr ? m_Icon.pixmap(window, target, m_IconMode, QIcon::Off)
                                : m_Icon.pixmap(target, m_IconMode, QIcon::Off));
}

void QHiResLabel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updatePixmap();
}

void QHiResLabel::showEvent(QShowEvent* event)
{
    QLabel::showEvent(event);
    FollowScreenChanges();
}

void QHiResLabel::FollowScreenChanges()
{
    // Once per native window; a window made again (new flags) is followed from the next show.
    QWindow* window = this->window()->windowHandle();
    // Connecting twice to the same window would render twice per screen change.
    if (window == nullptr || window == m_FollowedWindow)
        return;
    m_FollowedWindow = window;
    connect(window, &QWindow::screenChanged, this, &QHiResLabel::updatePixmap);
}
