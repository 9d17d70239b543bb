/*
 * Defines two tables of function pointers through which the server and a driver call each other.
 * Initialize hands the driver the host table, which it keeps for reporting changes, storing
 * settings and asking for configuration changes. The server then explores the driver's objects
 * through the property calls, announces clients with AddDeviceClient, and brackets streaming with
 * StartIO and StopIO. While IO runs, it reads the device clock with GetZeroTimeStamp and passes
 * each operation of a cycle through BeginIOOperation, DoIOOperation and EndIOOperation.
 */
#pragma once

// The driver side of the audio server: the interface a driver plug-in implements and the host
// interface the server hands it. A driver bundle names a factory for
// kAudioServerPlugInTypeUUID; the server calls it, asks the result for
// kAudioServerPlugInDriverInterfaceUUID and calls Initialize with its host interface.
//
// Core Foundation and the other platform layers are the server's: a driver shared object takes
// them from the process that loads it, so the driver and the server share one main queue, one
// bundle registry and one host clock (see platform/CoreAudio/README.md).

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CFPropertyList.h>

#include <sys/types.h>

// 443ABAB8-E7B3-491A-B985-BEB9187030DB
#define kAudioServerPlugInTypeUUID                                                                           \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85,      \
                                   0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)
// EEA5773D-CC43-49F1-8E00-8F96E7D23B17
#define kAudioServerPlugInDriverInterfaceUUID                                                                \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00,      \
                                   0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)

struct AudioServerPlugInHostInterface;
struct AudioServerPlugInDriverInterface;
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;
// A pointer to a pointer, as COM requires: the driver's object begins with the address of its
// table, so a call reads (*driver)->StartIO(driver, ...). The host reference is a plain pointer to
// its table, called as host->PropertiesChanged(host, ...).
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

// Links the two ways a client is named: the IO calls carry mClientID, the property calls carry the
// process id. A driver that has to relate them records the pair when AddDeviceClient delivers it.
struct AudioServerPlugInClientInfo
{
    UInt32 mClientID;
    pid_t mProcessID;
    Boolean mIsNativeEndian;
    CFStringRef mBundleID;
};

enum : UInt32
{
    kAudioServerPlugInCustomPropertyDataTypeNone = 0,
    kAudioServerPlugInCustomPropertyDataTypeCFString = 'cfst',
    kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = 'plst',
};

// One entry of the array that 'cust' returns. It tells the server how to carry a property it does
// not know: with 'plst' the data is a reference to a property list, so its size is that of a
// pointer and not that of the contents.
struct AudioServerPlugInCustomPropertyInfo
{
    AudioObjectPropertySelector mSelector;
    UInt32 mPropertyDataType;
    UInt32 mQualifierDataType;
};

struct AudioServerPlugInIOCycleInfo
{
    UInt64 mIOCycleCounter;
    UInt32 mNominalIOBufferFrameSize;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    AudioTimeStamp mCurrentTime;
    // Converts between frames and host time. With a host clock of 1,000,000,000 ticks a second and
    // a rate of 48000 Hz, one frame lasts about 20833.3 ticks, hence a floating-point value.
    Float64 mMainHostTicksPerFrame;
    Float64 mDeviceHostTicksPerFrame;
};

// The stages of a cycle. Input is read, converted and processed; output is processed for each
// client, mixed, then processed, converted and written as one mix. WillDoIOOperation selects the
// stages a driver takes part in.
enum : UInt32
{
    kAudioServerPlugInIOOperationThread = 'thrd',
    kAudioServerPlugInIOOperationCycle = 'cycl',
    kAudioServerPlugInIOOperationReadInput = 'read',
    kAudioServerPlugInIOOperationConvertInput = 'cinp',
    kAudioServerPlugInIOOperationProcessInput = 'pinp',
    kAudioServerPlugInIOOperationProcessOutput = 'pout',
    kAudioServerPlugInIOOperationMixOutput = 'mixo',
    kAudioServerPlugInIOOperationProcessMix = 'pmix',
    kAudioServerPlugInIOOperationConvertMix = 'cmix',
    kAudioServerPlugInIOOperationWriteMix = 'rite',
};

// Member order is the binary contract with separately built drivers. IsApplicationProcess stands
// last, so the five pointers before it keep their offsets.
struct AudioServerPlugInHostInterface
{
    // Store the new value before calling, since a listener that gets the notice usually reads the
    // property again at once. One call can report several addresses, but of a single object.
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef inHost, AudioObjectID inObjectID,
                                  UInt32 inNumberAddresses, const AudioObjectPropertyAddress* inAddresses);
    // By the Core Foundation copy rule the caller owns the value put in outData and releases it.
    OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey,
                                CFPropertyListRef* outData);
    OSStatus (*WriteToStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey, CFPropertyListRef inData);
    OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey);
    // For changes that would disturb running IO, such as a new sample rate. The server stops the
    // IO and answers with PerformDeviceConfigurationChange, or with AbortDeviceConfigurationChange
    // if the change is dropped. The action and info pointer come back unchanged, so whatever
    // inChangeInfo owns has to be released on both paths.
    OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef inHost,
                                                 AudioObjectID inDeviceObjectID, UInt64 inChangeAction,
                                                 void* inChangeInfo);
    // Stand-in extension: whether the client process is the application the server was set up to
    // trust (its executable; on the platform, its code signature). A driver that obeys commands
    // only from the application asks this of the process id a property write came with.
    Boolean (*IsApplicationProcess)(AudioServerPlugInHostRef inHost, pid_t inClientProcessID);
};

struct AudioServerPlugInDriverInterface
{
    // Puts the IUnknown members (a reserved pointer, QueryInterface, AddRef and Release) at the
    // start, so that the table can be used as an IUnknown before the caller knows the interface.
    // Nothing may come ahead of it.
    IUNKNOWN_C_GUTS;
    OSStatus (*Initialize)(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
    // Serves plug-ins that build devices on request. A driver with a fixed set of devices answers
    // this and DestroyDevice with kAudioHardwareUnsupportedOperationError.
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                             const AudioServerPlugInClientInfo* inClientInfo,
                             AudioObjectID* outDeviceObjectID);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                const AudioServerPlugInClientInfo* inClientInfo);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                   const AudioServerPlugInClientInfo* inClientInfo);
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver,
                                                 AudioObjectID inDeviceObjectID, UInt64 inChangeAction,
                                                 void* inChangeInfo);
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver,
                                               AudioObjectID inDeviceObjectID, UInt64 inChangeAction,
                                               void* inChangeInfo);
    Boolean (*HasProperty)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                           pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                   pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                   Boolean* outIsSettable);
    // The size is in bytes and may depend on the qualifier. Three object ids take 12 bytes; a
    // string property takes the size of one CFStringRef, however long the text is.
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                    pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* outDataSize);
    // inDataSize is the room in outData, outDataSize what was written. A list is cut to whole
    // items: two stream ids asked for with 4 bytes of room give one id and a size of 4. A Core
    // Foundation value is returned with a reference that the caller releases.
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                UInt32* outDataSize, void* outData);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                const void* inData);
    // Comes once for each client that starts, so a driver counts them: the device clock starts
    // with the first and stops when StopIO has come for the last.
    OSStatus (*StartIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                        UInt32 inClientID);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                       UInt32 inClientID);
    // Reports the latest point where the sample time is a multiple of the 'ring' period, with the
    // host time of that point. The server derives the device's rate from successive pairs; a
    // changed seed tells it that the timeline has restarted and older pairs no longer count.
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                 UInt32 inClientID, Float64* outSampleTime, UInt64* outHostTime,
                                 UInt64* outSeed);
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                  UInt32 inClientID, UInt32 inOperationID, Boolean* outWillDo,
                                  Boolean* outWillDoInPlace);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                 UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                                 const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
    // Runs on the IO thread, so blocking here can make the cycle miss its deadline. The buffer
    // size counts frames: 512 frames of stereo 32-bit float are 4096 bytes. The secondary buffer
    // matters only for an operation that WillDoIOOperation declared as not in place.
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                              UInt32 inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                              void* ioMainBuffer, void* ioSecondaryBuffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
};
