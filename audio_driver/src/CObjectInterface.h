#pragma once

// The property stores of the driver's objects. Each object keeps three maps from selector to
// value (input scope, output scope, and every other scope) and answers the host's five property
// questions from them; the element of an address is never looked at. CObject adds the object
// tree the plug-in object searches by id.

#include "SProperty.h"
#include "utils_CShareableLock.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

// The name of a selector for log lines: the platform constant's name, or its four characters.
std::string GetPropertyName(AudioObjectPropertySelector selector);
// Four characters of a code ('inpt' -> "inpt"); unprintable bytes become '.'.
std::string FourCharText(UInt32 code);

class CObjectInterface
{
public:
    CObjectInterface(AudioObjectID objectID, AudioClassID classID, AudioClassID baseClassID,
                     AudioObjectID ownerID, AudioServerPlugInHostRef host);

    virtual void Activate();
    virtual void Deactivate();
    virtual ~CObjectInterface();
    virtual AudioObjectID GetOwnerID() const;
    virtual bool HasProperty(const AudioObjectPropertyAddress& address) const;
    virtual OSStatus IsPropertySettable(const AudioObjectPropertyAddress& address,
                                        Boolean* outIsSettable) const;
    virtual OSStatus GetPropertyDataSize(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                                         const void* qualifier, UInt32* outSize) const;
    virtual OSStatus GetPropertyData(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                                     const void* qualifier, UInt32 inSize, UInt32& outSize,
                                     void* outData) const;
    virtual OSStatus SetPropertyData(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                                     const void* qualifier, UInt32 dataSize, const void* data);

    CObjectInterface(const CObjectInterface&) = delete;
    CObjectInterface& operator=(const CObjectInterface&) = delete;

    AudioObjectID GetObjectID() const { return m_ObjectID; }
    AudioClassID GetClassID() const { return m_ClassID; }

    // Puts the value into the map of the scope, replacing an earlier one of that selector.
    void SetProperty(AudioObjectPropertySelector selector, SPropertyPtr value,
                     AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    static AudioObjectPropertyAddress
    Address(AudioObjectPropertySelector selector,
            AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    // Tells the host; only for objects with a host.
    void PropertiesChanged(UInt32 count, const AudioObjectPropertyAddress* addresses) const;

    // Hands out the next object id; ids are never reused within one load of the driver.
    static AudioObjectID NextObjectID();

protected:
    void SetHost(AudioServerPlugInHostRef host) { m_Host.store(host); }
    AudioServerPlugInHostRef Host() const { return m_Host.load(); }

    // The next id to hand out: 1 when the driver is loaded.
    static std::atomic<AudioObjectID> s_object_id;

private:
    using PropertyMap = std::map<AudioObjectPropertySelector, SPropertyPtr>;
    const PropertyMap& MapFor(AudioObjectPropertyScope scope) const;
    PropertyMap& MapFor(AudioObjectPropertyScope scope);
    // The value of the address, under the maps' lock held shared by the caller.
    SPropertyPtr Find(const AudioObjectPropertyAddress& address) const;

    PropertyMap m_GlobalProperties;
    PropertyMap m_InputProperties;
    PropertyMap m_OutputProperties;
    const AudioObjectID m_ObjectID;
    const AudioClassID m_ClassID;
    const AudioClassID m_BaseClassID;
    const AudioObjectID m_OwnerID;
    std::atomic<bool> m_Active{false};
    std::atomic<AudioServerPlugInHostRef> m_Host;
    // Guards the maps and the values in them; values are read and written under it.
    mutable utils::CShareableLock m_PropertiesLock;
};

class CObject : public CObjectInterface
{
public:
    CObject(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host, AudioObjectID objectID,
            AudioClassID classID, CObject* owner, AudioClassID baseClassID = kAudioObjectClassID);

    AudioObjectID GetOwnerID() const override;

    // This object, or the first descendant with that id (depth first, children in order).
    CObject* FindObject(AudioObjectID objectID);
    // Publishes the children as 'ownd'.
    void UpdateChilds();

protected:
    void AddChild(CObject* child) { m_Children.push_back(child); }
    const std::vector<CObject*>& Children() const { return m_Children; }
    AudioServerPlugInDriverRef Driver() const { return m_Driver; }

private:
    CObject* const m_Owner;
    const AudioServerPlugInDriverRef m_Driver;
    // Not owned; set while the object is built and not changed afterwards.
    std::vector<CObject*> m_Children;
};

class CControl : public CObject
{
public:
    using CObject::CObject;
};
