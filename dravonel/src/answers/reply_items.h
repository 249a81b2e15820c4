// reply_items.h - the service items that the final handlers of the host answers add to a
// terminal reply (Bank().reply): each writes its item at the end of the variable part (reply byte
// 30 + the current length) and returns the new length, or writes nothing and returns the length
// unchanged when its condition does not hold. They read the answer state, the answer's log
// records (Bank().answerLog) and the current company.
//
//   'U'    7: module id (byte), 0, settlement date MMDD      only with "EnviaServicoU", code 34,
//                                                             or 35 with a settlement date
//   'H'   86: the 85-byte response block                      always
//   'K'   32: field 2 (19), field 7 as "DD/MM " and the short host NSU's last 6
//   'Z'   13: log date MMDD, NSU, module id "%02i"            always
//   'Q'   15: "011" and the host NSU (11)                     only with "EnviaDataJuliana"
//   'Q' n+4: "029" and the CVM information text              only with "InfoCvmPDV" at the request
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kReplyItemUSize = 8;
inline constexpr size_t kReplyItemHSize = 87;
inline constexpr size_t kReplyItemKSize = 33;
inline constexpr size_t kReplyItemZSize = 14;
inline constexpr size_t kReplyItemQ011Size = 16;
inline constexpr size_t kCvmInfoTextMax = 49;

uint16_t AppendReplyItemU(uint16_t length);
uint16_t AppendReplyItemH(uint16_t length);
uint16_t AppendReplyItemK(uint16_t length);
uint16_t AppendReplyItemZ(uint16_t length);
uint16_t AppendReplyItemQ011(uint16_t length);
uint16_t AppendReplyItemQ029(uint16_t length);

// The 85 data bytes of the 'H' item of the answer in hand.
void BuildResponseBlock(uint8_t out[85]);
// The CVM information text of the 'Q' "029" item into out (kCvmInfoTextMax + 1 bytes); its length.
size_t CvmInfoText(char* out);
// The bytes the items U, H, Z, Q011 and Q029 will take for the answer in hand.
size_t TrailingItemsSize();
