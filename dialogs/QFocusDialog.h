#pragma once

// A plain dialog that brings the application to the front whenever it is shown.

#include <QDialog>

class QFocusDialog : public QDialog
{
    Q_OBJECT
public:
    explicit QFocusDialog(QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
};
