// pos_link_recorder.h - a POS link for the tests: it opens nothing and receives nothing, and keeps
// every message the module sends (wiping the module's copy, as the queue send does).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "pos_intake.h"

namespace corvatest {

// What the module sent, one message an entry; the fixtures clear it.
inline std::vector<std::vector<uint8_t>> g_posSent;

inline void KeepPosSend(void* message, uint16_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(message);
    g_posSent.emplace_back(p, p + length);
    std::memset(message, 0, length);
}
inline void NoPosOpen(const NV_BASICO_META*, size_t) {}
inline uint16_t NoPosReceive(void*, size_t)
{
    return 0;
}
inline const PosLinkOps kKeepingPosLink = {NoPosOpen, NoPosReceive, KeepPosSend, nullptr, nullptr};

}  // namespace corvatest
