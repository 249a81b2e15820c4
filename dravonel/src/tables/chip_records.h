// chip_records.h - the chip service records of the bank module's replies and the chip helpers
// around them: "R21" (what the terminal reads from a chip card and the key that protects the
// PIN), "R11" (the tag list of the second chip step, with the host's field-55 data), the AID
// search in the company's EMV table, the service-code test of a track, and the removal of the
// tags the module keeps for itself before chip data leaves it.
//
// Both records are long service records: {0x01, 'X', u16 LE length, code, body}, ASCII.
//
// Thread-safety: the company's tables are read under the module mutex; the builders write only
// into the caller's buffer (and the reply field list, see BuildChipParamsR21).
#pragma once

#include <cstddef>
#include <cstdint>

struct CompanyTableEntry;

// Characters of the tag lists: BIN group "001" or any other.
inline constexpr size_t kR21TagsGroup001 = 72;
inline constexpr size_t kR21TagsOther = 102;
// The item's size beyond its tag list (the length field counts 71 plus the tag list).
inline constexpr size_t kR21ItemOverhead = 75;
inline constexpr size_t kR21KeyOffset = 16;  // the host key inside the item
inline constexpr size_t kAidFloorLimitOffset = 156;

// The first AID record of the company whose AID equals the first 2n characters of aid (n the
// record's AID length in bytes); null without a table or a match. aidLength is for the trace.
const char* FindAidRecord(const CompanyTableEntry* company, const char* aid, int aidLength);

// Writes the "R21" item at out and returns its size (tag list + 75). When replyStart is given
// (the start of the reply that out lies in), the 32 characters of the host key are marked in the
// reply field list, so that the reply's audit copy masks them.
size_t BuildChipParamsR21(uint8_t* out, const char* binGroup, const CompanyTableEntry* company, const char* aid,
                          const uint8_t* replyStart);

// Writes the "R11" item at out and returns its size (body + 7). field55 may be null (length 0);
// its length is cut to 999 characters.
size_t BuildChipTagsR11(uint8_t* out, const char* field55, size_t field55Length, const char* responseCode,
                        char resultValue, const char* binGroup);

// 1 when the track's service code (the 3 characters that begin 5 after the first '=', a leading
// ';' skipped) starts with '2' or '6'; else 0 (also for a track without '=' or too short).
int CardHasChip(const char* track);

// Removes the tags the module keeps (50, 9B, 5F20, 5F34, 8E, 9F0E, 9F0D, 9FDF, 9F35, 9F45, 9F4C,
// 5A), every occurrence with its length and value, from the hexadecimal TLV text in place.
void RemoveKeptChipTags(char* chipData);
