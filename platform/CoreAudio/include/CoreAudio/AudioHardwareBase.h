/*
 * Gives both sides of the audio server one vocabulary: an object is a number, and a question about
 * it is an address of selector, scope and element. A call carries the object id and the address,
 * the class of the object decides which selector group applies, and the outcome comes back as an
 * OSStatus. Selectors, scopes, classes and error statuses are four-character codes with the first
 * character in the highest byte, so 'goin' is 0x676F696E.
 */
#pragma once

// Objects, property addresses, selectors and statuses common to the client calls
// (AudioHardware.h) and the driver interface (AudioServerPlugIn.h). Values are the platform's.

#include <CoreAudio/CoreAudioTypes.h>

typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

// All three fields take part in a match: one selector can have different answers in the input and
// output scopes, as with 'stm#', which lists the streams of the scope asked for.
struct AudioObjectPropertyAddress
{
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

// Statuses
enum : OSStatus
{
    // Success is the only zero. The error codes are ASCII, so they are positive as OSStatus
    // ('!siz' is 0x2173697A); a test for a negative status would miss them, so compare with this
    // constant.
    kAudioHardwareNoError = 0,
    kAudioHardwareNotRunningError = 'stop',
    kAudioHardwareUnspecifiedError = 'what',
    kAudioHardwareUnknownPropertyError = 'who?',
    kAudioHardwareBadPropertySizeError = '!siz',
    kAudioHardwareIllegalOperationError = 'nope',
    kAudioHardwareBadObjectError = '!obj',
    kAudioHardwareBadDeviceError = '!dev',
    kAudioHardwareBadStreamError = '!str',
    kAudioHardwareUnsupportedOperationError = 'unop',
    kAudioDeviceUnsupportedFormatError = '!dat',
    kAudioDevicePermissionsError = '!hog',
};

enum : AudioObjectID
{
    kAudioObjectUnknown = 0,
    kAudioObjectPlugInObject = 1,
    // Shares the number 1 with the plug-in object: in a client call 1 is the system object, in a
    // driver call it is the driver's own plug-in. The two names cannot both be case labels of one
    // switch.
    kAudioObjectSystemObject = 1,
};

enum : AudioObjectPropertyScope
{
    kAudioObjectPropertyScopeGlobal = 'glob',
    kAudioObjectPropertyScopeInput = 'inpt',
    kAudioObjectPropertyScopeOutput = 'outp',
    kAudioObjectPropertyScopePlayThrough = 'ptru',
    // Matches every scope when listeners and change notices are compared; it does not name a place
    // where a value is kept.
    kAudioObjectPropertyScopeWildcard = '****',
};

enum : AudioObjectPropertyElement
{
    kAudioObjectPropertyElementMain = 0,
    kAudioObjectPropertyElementMaster = 0,
    kAudioObjectPropertyElementWildcard = 0xFFFFFFFF,
};

enum : AudioObjectPropertySelector
{
    kAudioObjectPropertySelectorWildcard = '****',
};

// Classes
enum : AudioClassID
{
    kAudioObjectClassID = 'aobj',
    kAudioPlugInClassID = 'aplg',
    kAudioDeviceClassID = 'adev',
    kAudioStreamClassID = 'astr',
    kAudioSystemObjectClassID = 'asys',
};

// Properties of every object
enum : AudioObjectPropertySelector
{
    kAudioObjectPropertyBaseClass = 'bcls',
    kAudioObjectPropertyClass = 'clas',
    kAudioObjectPropertyOwner = 'stdv',
    kAudioObjectPropertyName = 'lnam',
    kAudioObjectPropertyModelName = 'lmod',
    kAudioObjectPropertyManufacturer = 'lmak',
    kAudioObjectPropertyElementName = 'lchn',
    kAudioObjectPropertyElementCategoryName = 'lccn',
    kAudioObjectPropertyElementNumberName = 'lcnn',
    kAudioObjectPropertyOwnedObjects = 'ownd',
    kAudioObjectPropertyIdentify = 'iden',
    kAudioObjectPropertySerialNumber = 'snum',
    kAudioObjectPropertyFirmwareVersion = 'fwvn',
    kAudioObjectPropertyCustomPropertyInfoList = 'cust',
};

// Properties of plug-ins
enum : AudioObjectPropertySelector
{
    kAudioPlugInPropertyBundleID = 'piid',
    kAudioPlugInPropertyDeviceList = 'dev#',
    kAudioPlugInPropertyTranslateUIDToDevice = 'uidd',
    kAudioPlugInPropertyBoxList = 'box#',
    kAudioPlugInPropertyTranslateUIDToBox = 'uidb',
    kAudioPlugInPropertyClockDeviceList = 'clk#',
    kAudioPlugInPropertyTranslateUIDToClockDevice = 'uidc',
    kAudioPlugInPropertyResourceBundle = 'rsrc',
};

// Properties of devices
enum : AudioObjectPropertySelector
{
    kAudioDevicePropertyConfigurationApplication = 'capp',
    kAudioDevicePropertyDeviceUID = 'uid ',
    kAudioDevicePropertyModelUID = 'muid',
    kAudioDevicePropertyTransportType = 'tran',
    kAudioDevicePropertyRelatedDevices = 'akin',
    kAudioDevicePropertyClockDomain = 'clkd',
    kAudioDevicePropertyDeviceIsAlive = 'livn',
    kAudioDevicePropertyDeviceIsRunning = 'goin',
    kAudioDevicePropertyDeviceIsRunningSomewhere = 'gone',
    kAudioDevicePropertyDeviceCanBeDefaultDevice = 'dflt',
    kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = 'sflt',
    kAudioDevicePropertyLatency = 'ltnc',
    kAudioDevicePropertyStreams = 'stm#',
    kAudioObjectPropertyControlList = 'ctrl',
    kAudioDevicePropertySafetyOffset = 'saft',
    kAudioDevicePropertyNominalSampleRate = 'nsrt',
    kAudioDevicePropertyAvailableNominalSampleRates = 'nsr#',
    kAudioDevicePropertyIcon = 'icon',
    kAudioDevicePropertyIsHidden = 'hidn',
    kAudioDevicePropertyPreferredChannelsForStereo = 'dch2',
    kAudioDevicePropertyPreferredChannelLayout = 'srnd',
    // Frames between two successive zero time stamps of the device's clock, the ones
    // GetZeroTimeStamp reports. A period of 4800 at 48000 Hz gives one every 100 ms.
    kAudioDevicePropertyZeroTimeStampPeriod = 'ring',
};

// Properties of streams
enum : AudioObjectPropertySelector
{
    kAudioStreamPropertyIsActive = 'sact',
    kAudioStreamPropertyDirection = 'sdir',
    kAudioStreamPropertyTerminalType = 'term',
    kAudioStreamPropertyStartingChannel = 'schn',
    // The same code as kAudioDevicePropertyLatency, so the selector alone does not tell the two
    // apart; look at the object's class first. A single switch over selectors cannot hold both
    // names.
    kAudioStreamPropertyLatency = 'ltnc',
    kAudioStreamPropertyVirtualFormat = 'sfmt',
    kAudioStreamPropertyAvailableVirtualFormats = 'sfma',
    kAudioStreamPropertyPhysicalFormat = 'pft ',
    kAudioStreamPropertyAvailablePhysicalFormats = 'pfta',
};

enum : UInt32
{
    kAudioDeviceTransportTypeVirtual = 'virt',
    kAudioStreamTerminalTypeMicrophone = 'micr',
    kAudioStreamTerminalTypeDigitalAudioInterface = 'spdf',
};
