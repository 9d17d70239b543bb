// USB records and constants used with the IOKit USB interfaces.
#pragma once

#include <stdint.h>

enum
{
    kUSBInterfaceDesc = 4,
    kUSBConfDesc = 2,
    kUSBVideoInterfaceClass = 14,
    kUSBVideoControlSubClass = 1,
};

enum
{
    kIOUSBFindInterfaceDontCare = 0xFFFF
};

// One request on the default control pipe; pData holds wLength bytes.
typedef struct IOUSBDevRequest
{
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
    void* pData;
    uint32_t wLenDone;
} IOUSBDevRequest;

// Header of a configuration descriptor; wTotalLength is little-endian on the wire.
typedef struct __attribute__((packed)) IOUSBConfigurationDescriptor
{
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength;
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t MaxPower;
} IOUSBConfigurationDescriptor;
typedef IOUSBConfigurationDescriptor* IOUSBConfigurationDescriptorPtr;

typedef struct IOUSBFindInterfaceRequest
{
    uint16_t bInterfaceClass;
    uint16_t bInterfaceSubClass;
    uint16_t bInterfaceProtocol;
    uint16_t bAlternateSetting;
} IOUSBFindInterfaceRequest;
