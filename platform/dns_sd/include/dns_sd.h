/* DNS-SD service discovery: the subset of the system library that this application calls,
 * with the platform's constants. Replies are delivered through each reference's socket:
 * when DNSServiceRefSockFD becomes readable, DNSServiceProcessResult calls the reference's
 * callback once, on the calling thread. */
#ifndef PYXA_DNS_SD_H
#define PYXA_DNS_SD_H

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DNSSD_API

/* Opaque handles: the structs are declared but not defined here, so callers can only hold the
   pointer and pass it back. One DNSServiceRef stands for one running operation, from the call that
   fills it until DNSServiceRefDeallocate. */
typedef struct _DNSServiceRef_t* DNSServiceRef;
typedef struct _DNSRecordRef_t* DNSRecordRef;
typedef uint32_t DNSServiceFlags;
typedef uint32_t DNSServiceProtocol;
typedef int32_t DNSServiceErrorType;

/* Each flag has its own bit, so they combine: a reply with 0x3 reports an item that was added and
   says that more replies are already waiting. A browse or record reply without the Add bit reports
   that the item went away. */
enum
{
    kDNSServiceFlagsMoreComing = 0x1,
    kDNSServiceFlagsAdd = 0x2,
    kDNSServiceFlagsDefault = 0x4,
    /* With this flag a registration that meets a name collision reports
       kDNSServiceErr_NameConflict; without it another name is picked. */
    kDNSServiceFlagsNoAutoRename = 0x8,
    kDNSServiceFlagsForceMulticast = 0x400,
    kDNSServiceFlagsTimeout = 0x10000
};

/* Bits as well: 0x03 asks for both families, and 0 leaves the choice to the implementation. */
enum
{
    kDNSServiceProtocol_IPv4 = 0x01,
    kDNSServiceProtocol_IPv6 = 0x02
};

enum
{
    kDNSServiceClass_IN = 1
};

/* The record type numbers of DNS itself, so they pass to and from a resolver without translation.
   ANY is valid in a question only; a reply names the concrete type, such as 16 or 33. */
enum
{
    kDNSServiceType_A = 1,
    kDNSServiceType_PTR = 12,
    kDNSServiceType_TXT = 16,
    kDNSServiceType_AAAA = 28,
    kDNSServiceType_SRV = 33,
    kDNSServiceType_ANY = 255
};

enum
{
    kDNSServiceInterfaceIndexAny = 0
};

/* The values are negative and have gaps, so a constant added here needs its explicit number. */
enum
{
    kDNSServiceErr_NoError = 0,
    kDNSServiceErr_Unknown = -65537,
    kDNSServiceErr_NoSuchName = -65538,
    kDNSServiceErr_NoMemory = -65539,
    kDNSServiceErr_BadParam = -65540,
    kDNSServiceErr_BadReference = -65541,
    kDNSServiceErr_BadState = -65542,
    kDNSServiceErr_BadFlags = -65543,
    kDNSServiceErr_Unsupported = -65544,
    kDNSServiceErr_NotInitialized = -65545,
    kDNSServiceErr_AlreadyRegistered = -65547,
    kDNSServiceErr_NameConflict = -65548,
    kDNSServiceErr_Invalid = -65549,
    kDNSServiceErr_NoSuchRecord = -65554,
    kDNSServiceErr_ServiceNotRunning = -65563,
    kDNSServiceErr_Timeout = -65568
};

/* errorCode has to be checked before the other arguments are used. The name, type, domain and
   interface of an Add reply are what DNSServiceResolve takes as its input. */
typedef void(DNSSD_API* DNSServiceBrowseReply)(DNSServiceRef sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                               DNSServiceErrorType errorCode, const char* serviceName,
                                               const char* regtype, const char* replyDomain, void* context);

/* The port needs ntohs: 8080 is 0x1F90, which a little-endian machine would read as 0x901F, or
   36895. txtRecord holds txtLen raw bytes and has no terminating zero. */
typedef void(DNSSD_API* DNSServiceResolveReply)(DNSServiceRef sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                                DNSServiceErrorType errorCode, const char* fullname,
                                                const char* hosttarget, uint16_t port /* network byte order */,
                                                uint16_t txtLen, const unsigned char* txtRecord, void* context);

typedef void(DNSSD_API* DNSServiceGetAddrInfoReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                                    uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                                    const char* hostname, const struct sockaddr* address,
                                                    uint32_t ttl, void* context);

/* rdata is the raw record. For SRV it holds priority, weight and port, two big-endian bytes each,
   and then the target name, so the port sits at bytes 4 and 5. */
typedef void(DNSSD_API* DNSServiceQueryRecordReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                                    uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                                    const char* fullname, uint16_t rrtype, uint16_t rrclass,
                                                    uint16_t rdlen, const void* rdata, uint32_t ttl,
                                                    void* context);

/* After an automatic rename, name differs from the one passed to DNSServiceRegister; this is the
   name that peers see. */
typedef void(DNSSD_API* DNSServiceRegisterReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                                 DNSServiceErrorType errorCode, const char* name,
                                                 const char* regtype, const char* domain, void* context);

/* The return value covers only the start of the operation. Results and later errors come through
   callBack, and only while the caller keeps processing the reference's socket. */
DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                               const char* regtype, const char* domain,
                                               DNSServiceBrowseReply callBack, void* context);

DNSServiceErrorType DNSSD_API DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                                const char* name, const char* regtype, const char* domain,
                                                DNSServiceResolveReply callBack, void* context);

/* hostname is normally the hosttarget of a resolve reply, looked up on the same interface. */
DNSServiceErrorType DNSSD_API DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                    uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                                    const char* hostname, DNSServiceGetAddrInfoReply callBack,
                                                    void* context);

DNSServiceErrorType DNSSD_API DNSServiceQueryRecord(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                    uint32_t interfaceIndex, const char* fullname, uint16_t rrtype,
                                                    uint16_t rrclass, DNSServiceQueryRecordReply callBack,
                                                    void* context);

/* Publishes a service; host NULL means this host. txtRecord is in wire form. */
DNSServiceErrorType DNSSD_API DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                 uint32_t interfaceIndex, const char* name, const char* regtype,
                                                 const char* domain, const char* host, uint16_t port,
                                                 uint16_t txtLen, const void* txtRecord,
                                                 DNSServiceRegisterReply callBack, void* context);

/* Replaces the TXT record of a registered service when recordRef is NULL. */
DNSServiceErrorType DNSSD_API DNSServiceUpdateRecord(DNSServiceRef sdRef, DNSRecordRef recordRef,
                                                     DNSServiceFlags flags, uint16_t rdlen, const void* rdata,
                                                     uint32_t ttl);

/* The descriptor belongs to the reference: wait on it for readability, but leave reading and
   closing to the library. */
int DNSSD_API DNSServiceRefSockFD(DNSServiceRef sdRef);
/* The callback may deallocate sdRef, so a caller must not touch the reference after this returns
   unless it knows that this did not happen. */
DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef);
/* Ends the operation; safe from inside the reference's own callback. */
void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef);

/* In wire form each item is a length byte followed by that many bytes: 03 'a' '=' '1' is one item. */
uint16_t DNSSD_API TXTRecordGetCount(uint16_t txtLen, const void* txtRecord);
/* itemIndex runs from 0 to the count minus 1. The value is a pointer into txtRecord with its
   length in valueLen, not a terminated string, so the record must outlive its use. */
DNSServiceErrorType DNSSD_API TXTRecordGetItemAtIndex(uint16_t txtLen, const void* txtRecord, uint16_t itemIndex,
                                                      uint16_t keyBufLen, char* key, uint8_t* valueLen,
                                                      const void** value);

#ifdef __cplusplus
}
#endif

#endif
