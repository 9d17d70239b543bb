#pragma once

#include "discovery/ControlId.h"
#include "discovery/ControlValues.h"

#include <QObject>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

// One camera with its adjustable controls, transport-neutral: a network camera backs its controls
// with protocol settings, a USB camera with USB Video Class requests. Used on the main thread.
class ICameraDevice : public QObject
{
    Q_OBJECT
public:
    // A tagged value: a type tag and 8 bytes of payload.
    class CValue
    {
    public:
        // The tags also describe the value type of a control and of a protocol setting.
        enum EType : int32_t
        {
            None = -1,
            UInt8 = 0,
            UInt16 = 1,
            Int16 = 2,
            PanTilt = 3, // not carried
            Int32 = 4,
            Double = 5,
            Bool = 6,
            Aperture = 7,        // 32-bit float
            Zoom = 8,            // not carried
            FirmwareVersion = 9, // not carried
            Shutter = 10,        // signed 32-bit
            USBInfo = 11,        // not carried
            Point = 12,          // not carried
        };

        CValue() { std::memset(m_Payload, 0, sizeof(m_Payload)); }
        explicit CValue(int32_t type) : m_Type(type) { std::memset(m_Payload, 0, sizeof(m_Payload)); }
        CValue(const CValue&) = default;
        CValue& operator=(const CValue&) = default;
        virtual ~CValue() = default;

        static CValue MakeUInt8(uint8_t v) { return Make(UInt8, v); }
        static CValue MakeUInt16(uint16_t v) { return Make(UInt16, v); }
        static CValue MakeInt16(int16_t v) { return Make(Int16, v); }
        static CValue MakeInt32(int32_t v) { return Make(Int32, v); }
        static CValue MakeDouble(double v) { return Make(Double, v); }
        static CValue MakeBool(bool v) { return Make(Bool, static_cast<uint8_t>(v ? 1 : 0)); }
        static CValue MakeAperture(float v) { return Make(Aperture, v); }
        static CValue MakeShutter(int32_t v) { return Make(Shutter, v); }

        int32_t Type() const { return m_Type; }
        void SetType(int32_t type) { m_Type = type; }

        // The payload bytes read as T, whatever the tag says.
        template <typename T> T As() const
        {
            static_assert(sizeof(T) <= sizeof(m_Payload), "payload is 8 bytes");
            T v;
            std::memcpy(&v, m_Payload, sizeof(T));
            return v;
        }
        unsigned char* Payload() { return m_Payload; }
        const unsigned char* Payload() const { return m_Payload; }

        // True for the eight types that move through Get/SetControlValue.
        static bool IsCarried(int32_t type);
        // Payload size of a carried type in bytes, 0 for any other tag.
        static int PayloadSize(int32_t type);

        static std::string ToString(const CValue& v);
        // Integer value; Double and Aperture truncated toward zero and clamped to the int range;
        // INT32_MAX for a tag that carries no number.
        static int ToInt(const CValue& v);
        static double Distance(const CValue& a, const CValue& b);
        // -1, 0 or 1, driven by a's tag; not symmetric when the tags differ.
        static int Compare(const CValue& a, const CValue& b);
        static std::string TypeName(int32_t type);

    private:
        template <typename T> static CValue Make(EType type, T v)
        {
            CValue r(type);
            std::memcpy(r.m_Payload, &v, sizeof(T));
            return r;
        }

        int32_t m_Type = None;
        alignas(8) unsigned char m_Payload[8];
    };

    class IObserver
    {
    public:
        // The device's set of controls shrank outside updateControls.
        virtual void OnControlsChanged() = 0;
        virtual ~IObserver() = default;
    };

    class IControl
    {
    public:
        // Request operations; 0 to 7 follow the USB Video Class requests.
        enum EOperation : int
        {
            GetCurrent = 0,
            GetMin = 1,
            GetMax = 2,
            GetStep = 3,
            GetDefault = 4,
            GetLength = 5,
            GetInfo = 6,
            SetCurrent = 7,
            GetDisabledMask = 8, // 32-bit mask of disabled options (network cameras)
            GetHiddenMask = 9,   // 32-bit mask of hidden options (network cameras)
        };

        class IObserver
        {
        public:
            // The control's value may have changed.
            virtual void OnControlUpdated() = 0;
            virtual ~IObserver() = default;
        };

        IControl(std::string name, int32_t type, ControlId id)
            : m_Name(std::move(name)), m_Type(type), m_Id(id)
        {
        }
        IControl(const IControl&) = delete;
        IControl& operator=(const IControl&) = delete;
        virtual ~IControl() = default;

        virtual void Refresh() {}
        // Reads into or writes from data (size bytes); false on failure or an unsupported op.
        virtual bool Request(int op, void* data, int size) = 0;

        // The observer is borrowed; its owner resets it before going away.
        void SetObserver(IObserver* observer) { m_pObserver = observer; }
        void ResetObserver() { m_pObserver = nullptr; }

        const std::string& Name() const { return m_Name; }
        int32_t Type() const { return m_Type; }
        ControlId Id() const { return m_Id; }
        IObserver* Observer() const { return m_pObserver; }

    protected:
        std::string m_Name;
        int32_t m_Type;
        ControlId m_Id;
        IObserver* m_pObserver = nullptr;
    };

    using ControlP = std::shared_ptr<IControl>;
    using Controls = std::map<ControlId, ControlP>;

    explicit ICameraDevice(QObject* parent = nullptr) : QObject(parent) {}
    ~ICameraDevice() override = default;

    // Brings the controls in line with what the camera offers now; true when one was added or
    // removed.
    virtual bool updateControls() = 0;
    // The default ignores the observer.
    virtual void SetObserver(IObserver* observer) {}

    const Controls& GetControls() const { return m_Controls; }
    // The control of an identifier, or null.
    ControlP GetControl(ControlId id) const;

    // Tags out with the control's type and reads the current value into it; false for a type
    // that is not carried.
    static bool GetControlValue(const ControlP& control, CValue& out);
    // Writes value to the control. A value whose tag differs from the control's type is refused:
    // its bytes would mean something else to the camera.
    static bool SetControlValue(const ControlP& control, const CValue& value);

protected:
    Controls m_Controls;
};
