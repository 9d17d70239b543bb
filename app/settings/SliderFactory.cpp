/*
 * Turns the run-time type tags of a control and its configuration into the template arguments of a
 * slider row, then leaves the building to CreateSliderWidget.
 */
#include "settings/SliderWidget.h"

using CValue = ICameraDevice::CValue;

SliderSetting* AddNewSliderWidget(QWidget* page, const SliderConfig& config,
                                  const std::shared_ptr<ICameraDevice::IControl>& control,
                                  BaseControlSetting::IObserver* observer)
{
    const int32_t display = config.display_type;
    // The first template argument must match the control's tag: the widget hands Request the
    // address and sizeof of a value of that type, so a wrong pairing would exchange the wrong
    // number of bytes.
    switch (control->Type()) {
    case CValue::UInt16:
        if (display == CValue::Zoom)
            return CreateSliderWidget<unsigned short, zoom>(page, config, control, observer, false);
        if (display == CValue::Int32)
            return CreateSliderWidget<unsigned short, int>(page, config, control, observer, false);
        if (display == CValue::UInt16)
            return CreateSliderWidget<unsigned short, unsigned short>(page, config, control, observer, false);
        // Any display type not tested above ends up as double, as the UInt16 forms of Contrast and
        // Saturation do.
        return CreateSliderWidget<unsigned short, double>(page, config, control, observer, false);
    case CValue::Int16:
        if (display == CValue::Aperture)
            return CreateSliderWidget<short, aperture>(page, config, control, observer, false);
        if (display == CValue::Double)
            return CreateSliderWidget<short, double>(page, config, control, observer, false);
        // Focus and Zoom both arrive here when held as Int16; the title decides, so Focus keeps
        // its numbers and Zoom loses them.
        if (display == CValue::Int16)
            return CreateSliderWidget<short, short>(page, config, control, observer,
                                                    g_SlidersWithoutValueLabels.contains(config.title));
        // Int16 has no fallback to double, unlike UInt16 and Int32, so an unlisted display type
        // yields no row.
        qDebug() << "AddNewSliderWidget"
                 << "UNSUPPORTED Presentation type";
        return nullptr;
    case CValue::Int32:
        if (display == CValue::Int32)
            return CreateSliderWidget<int, int>(page, config, control, observer, false);
        return CreateSliderWidget<int, double>(page, config, control, observer, false);
    // From here on the configuration's display type is not consulted: the value is shown in the
    // type it is held in.
    case CValue::Double:
        return CreateSliderWidget<double, double>(page, config, control, observer, false);
    case CValue::Aperture:
        return CreateSliderWidget<aperture, aperture>(page, config, control, observer, false);
    case CValue::Zoom:
        return CreateSliderWidget<zoom, zoom>(page, config, control, observer, false);
    case CValue::Shutter:
        return CreateSliderWidget<shutter, shutter>(page, config, control, observer, false);
    default:
        qDebug() << "AddNewSliderWidget"
                 << "Failed to add slider";
        return nullptr;
    }
}
