// EFI_TCG2_PROTOCOL, its tagged-event layout and the final-events table, plus
// the event-log record shapes the log walker reads.
#pragma once

#include "uefi/efi/types.h"

namespace efi {

constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

using EFI_TCG2_EVENT_LOG_FORMAT = UINT32;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x1;
constexpr UINT64 PE_COFF_IMAGE = 0x10;

constexpr UINT32 EV_NO_ACTION = 3;
constexpr UINT32 EV_EVENT_TAG = 6;

struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  UINT32 PCRIndex;
  UINT32 EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

struct __attribute__((packed)) EFI_TCG2_EVENT {
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[];
};
static_assert(sizeof(EFI_TCG2_EVENT) == 18);

// Event data of an EV_EVENT_TAG event.
struct __attribute__((packed)) TCG_PCClientTaggedEvent {
  UINT32 taggedEventID;
  UINT32 taggedEventDataSize;
  UINT8 taggedEventData[];
};
static_assert(sizeof(TCG_PCClientTaggedEvent) == 8);

constexpr UINT32 kTcg2EventHeadBytes = 4 + sizeof(EFI_TCG2_EVENT_HEADER);  // Size + Header
constexpr UINT32 kTaggedEventHeadBytes = 8;                               // ID + DataSize

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS (*GetCapability)(EFI_TCG2_PROTOCOL* This, void* ProtocolCapability);
  EFI_STATUS (*GetEventLog)(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                            EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                            BOOLEAN* EventLogTruncated);
  EFI_STATUS (*HashLogExtendEvent)(EFI_TCG2_PROTOCOL* This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                   UINT64 DataToHashLen, EFI_TCG2_EVENT* EfiTcgEvent);
  EFI_STATUS (*SubmitCommand)(EFI_TCG2_PROTOCOL* This, UINT32 InputParameterBlockSize, UINT8* InputParameterBlock,
                              UINT32 OutputParameterBlockSize, UINT8* OutputParameterBlock);
  EFI_STATUS (*GetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32* ActivePcrBanks);
  EFI_STATUS (*SetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32 ActivePcrBanks);
  EFI_STATUS (*GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32* OperationPresent, UINT32* Response);
};

// ---- event log records (read byte-wise: fields may be unaligned) ----

// TCG_PCR_EVENT (the TCG 1.2 shape, also the header event of a TCG 2 log):
// PCRIndex, EventType, a 20-byte SHA-1 digest, EventSize, then the data.
constexpr UINT32 TCG_PCR_EVENT_DIGEST_OFFSET = 8;
constexpr UINT32 TCG_PCR_EVENT_EVENT_SIZE_OFFSET = 28;
constexpr UINT32 TCG_PCR_EVENT_HEADER_SIZE = 32;  // up to the event data

// TCG_EfiSpecIDEventStruct, at the header event's data: a 16-byte signature,
// platformClass, three version bytes, uintnSize, numberOfAlgorithms, then
// {u16 algorithmId, u16 digestSize} per algorithm.
constexpr UINT32 SPEC_ID_NUMBER_OF_ALGORITHMS_OFFSET = 24;
constexpr UINT32 SPEC_ID_DIGEST_SIZES_OFFSET = 28;

// TCG_PCR_EVENT2: PCRIndex, EventType, TPML_DIGEST_VALUES (u32 count, then
// {u16 hashAlg, digest} entries), u32 EventSize, the data.
constexpr UINT32 TCG_PCR_EVENT2_DIGESTS_OFFSET = 8;

struct EFI_TCG2_FINAL_EVENTS_TABLE {
  UINT64 Version;
  UINT64 NumberOfEvents;
  // events in TCG_PCR_EVENT2 form follow
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);

}  // namespace efi
