/*
 * Activates the application before Qt's own show handling, then raises and activates the window.
 */
#include "dialogs/QFocusDialog.h"

#include "base/MacWorkarounds.h"

QFocusDialog::QFocusDialog(QWidget* parent) : QDialog(parent, Qt::WindowFlags()) {}

void QFocusDialog::showEvent(QShowEvent* event)
{
    MacWorkarounds::ActivateApp(true);
    QDialog::showEvent(event);
    raise();
    activateWindow();
}
