// server_core.cpp - the small helpers of the server-core contract (queue names, company record).
#include "server_core.h"

#include <cstring>

#include "aux_routines.h"

namespace {

// Builds queue names and file paths from module ids and company codes, and picks fields out of a
// raw company record. Both builders check their input first and then hand the pieces to Join,
// which writes either the whole text or an empty one. The record readers keep no state: they work
// straight on the caller's bytes, which must cover the whole record.
bool IsAsciiAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Copies the parts into the buffer, or leaves an empty text and returns 34 when they do not fit.
NV_RESULT Join(char* buffer, size_t size, const char* a, size_t aLen, const char* b, size_t bLen,
               const char* c, size_t cLen)
{
    if (!buffer || size == 0) return NV_ERANGE;
    // The fit is judged before anything is copied, so a name is never cut. Input queue and id 5:
    // 19 prefix characters, 1 digit and the terminator need 21 bytes.
    if (aLen + bLen + cLen + 1 > size) {
        buffer[0] = '\0';
        return NV_ERANGE;
    }
    std::memcpy(buffer, a, aLen);
    std::memcpy(buffer + aLen, b, bLen);
    std::memcpy(buffer + aLen + bLen, c, cLen);
    buffer[aLen + bLen + cLen] = '\0';
    return NV_SUCCESS;
}

}  // namespace

NV_RESULT BuildPosQueueName(PosQueue which, int moduleId, char* buffer, size_t size)
{
    if (moduleId < 0 || moduleId > kPosQueueMaxModuleId) {
        if (buffer && size) buffer[0] = '\0';
        return NV_EINVAL;
    }
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char digits[kPosQueueIdMaxDigits];
    size_t n = 0;
    unsigned v = unsigned(moduleId);
    // Digits fill the array from its end, so the most significant comes first: 46 gives 'a' (10),
    // then '1', read as "1a". The loop runs at least once, so id 0 becomes "0"; the range check
    // above keeps it within four digits.
    do {
        digits[kPosQueueIdMaxDigits - 1 - n++] = kDigits[v % 36];
        v /= 36;
    } while (v);
    const char* prefix = which == PosQueue::Input ? kPosInputQueuePrefix : kPosOutputQueuePrefix;
    return Join(buffer, size, prefix, std::strlen(prefix), digits + kPosQueueIdMaxDigits - n, n, "", 0);
}

bool IsValidCompanyCode(const char* companyCode)
{
    if (!companyCode) return false;
    // The terminator is not alphanumeric, so a short text stops the loop at its end and is not
    // read beyond.
    for (size_t i = 0; i < kCompanyCodeLength; ++i)
        if (!IsAsciiAlnum(static_cast<unsigned char>(companyCode[i]))) return false;
    return companyCode[kCompanyCodeLength] == '\0';
}

NV_RESULT BuildCompanyRecordPath(const char* companyCode, char* buffer, size_t size)
{
    if (!IsValidCompanyCode(companyCode)) {
        if (buffer && size) buffer[0] = '\0';
        return NV_EINVAL;
    }
    return Join(buffer, size, "config/", 7, companyCode, kCompanyCodeLength, ".cnf", 4);
}

uint16_t CompanyRecordVersion(const uint8_t* record)
{
    const uint8_t* p = record + kCompanyRecordVersionOffset;
    // Low byte first, whatever the host's byte order: 0x10, 0x01 gives 16 + 256 = 272.
    return uint16_t(p[0] | (p[1] << 8));
}

uint16_t CompanyRecordAnswerTimeout(const uint8_t* record)
{
    const uint8_t* p = record + kCompanyRecordAnswerTimeoutOffset;
    return uint16_t(p[0] | (p[1] << 8));
}

const uint8_t* CompanyRecordModuleBlock(const uint8_t* record, int moduleId)
{
    if (moduleId < 0) return nullptr;
    size_t offset = kCompanyRecordModuleBlocksOffset + kCompanyRecordModuleBlockStride * size_t(moduleId);
    // Block 35 ends at 660 + 15 = 675 and fits in 688; block 36 would end at 691, so it yields
    // null.
    if (offset + kCompanyRecordModuleBlockSize > kCompanyRecordSize) return nullptr;
    return record + offset;
}

bool IsUsableModuleBlock(const uint8_t* block)
{
    return HasValue(block, kCompanyRecordModuleBlockSize) != 0;
}
