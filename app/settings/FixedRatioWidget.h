#pragma once

// A container whose height follows its width (and the reverse) in the ratio of a stored size.

#include <QWidget>

class QAspectRatioWidget : public QWidget
{
    Q_OBJECT
public:
    explicit QAspectRatioWidget(QWidget* parent = nullptr);
    QAspectRatioWidget(int width, int height, QWidget* parent = nullptr);

    void SetSize(int width, int height);

    bool hasHeightForWidth() const override;
    // -1 while the stored size gives no ratio.
    int heightForWidth(int width) const override;
    int widthForHeight(int height) const;

private:
    int m_width = -1;
    int m_height = -1;
};
