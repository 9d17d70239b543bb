#pragma once

// The plug-in's published objects: typed properties in three maps by scope ('inpt', 'outp', and
// the global map for every other scope), answered to the property calls; and, for devices and
// streams, the object tree, creation and publication through the host.
//
// The maps are under the object's lock; values are replaced whole (SProperty), so readers on the
// framework's threads and writers on the timers and message queues never see half a value.

#include "SProperty.h"

#include <CoreMediaIO/CMIOHardwarePlugIn.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class CObjectInterface
{
public:
    CObjectInterface() = default;
    virtual ~CObjectInterface() = default;
    CObjectInterface(const CObjectInterface&) = delete;
    CObjectInterface& operator=(const CObjectInterface&) = delete;

    virtual void Show() const;
    virtual bool HasProperty(const CMIOObjectPropertyAddress& address) const;
    virtual OSStatus IsPropertySettable(const CMIOObjectPropertyAddress& address, Boolean* settable) const;
    virtual OSStatus GetPropertyDataSize(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                                         const void* qualifier, UInt32* size) const;
    virtual OSStatus GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                                     const void* qualifier, UInt32 size, UInt32* used, void* data) const;
    virtual OSStatus SetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                                     const void* qualifier, UInt32 size, const void* data);

    void SetProperty(CMIOObjectPropertySelector selector, std::shared_ptr<const SProperty> value,
                     CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal);
    std::shared_ptr<const SProperty>
    GetProperty(CMIOObjectPropertySelector selector,
                CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal) const;
    static CMIOObjectPropertyAddress
    Address(CMIOObjectPropertySelector selector,
            CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal,
            CMIOObjectPropertyElement element = kCMIOObjectPropertyElementMain);

    CMIOObjectID GetObjectID() const { return m_ObjectID.load(); }
    CMIOClassID GetClass() const { return m_Class; }

protected:
    using Map = std::map<CMIOObjectPropertySelector, std::shared_ptr<const SProperty>>;
    Map& MapFor(CMIOObjectPropertyScope scope);
    const Map& MapFor(CMIOObjectPropertyScope scope) const;

    std::atomic<CMIOObjectID> m_ObjectID{0};
    CMIOClassID m_Class = kCMIOObjectClassID;
    mutable std::mutex m_PropertiesMutex;
    Map m_Global, m_Input, m_Output;
};

class CObject : public CObjectInterface
{
public:
    CObject(CMIOHardwarePlugInRef plugIn, CObject* owner);
    explicit CObject(CObject* owner);

    virtual OSStatus CreateObject();
    virtual OSStatus RegisterObject(bool publish);
    virtual void PropertiesChanged(UInt32 count, const CMIOObjectPropertyAddress* addresses);
    void PropertyChanged(CMIOObjectPropertySelector selector,
                         CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal);
    OSStatus SetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                             const void* qualifier, UInt32 size, const void* data) override;

    // This object or one below it with that id; null when none.
    CObject* FindObject(CMIOObjectID id);
    void UpdateChilds();
    CObject* Owner() const { return m_Owner; }
    CMIOHardwarePlugInRef PlugIn() const { return m_PlugIn; }

protected:
    CObject* const m_Owner;
    const CMIOHardwarePlugInRef m_PlugIn;
    std::mutex m_ChildrenMutex;
    std::vector<CObject*> m_Children;
};
