// host_frames.h - the host simulator's printed requests read one frame at a time: a check of a
// field reads that frame's field, never a search of the whole output that an earlier message of
// the run could satisfy.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace nvtest {

// The frames of the MTI in the host simulator's output (--verbose), in the order it got them: each
// its "frame ..." line and the "  field" lines under it, nothing of the next event.
inline std::vector<std::string> Frames(const std::string& host, const std::string& mti)
{
    std::vector<std::string> frames;
    std::istringstream in(host);
    std::string line;
    bool inFrame = false;
    while (std::getline(in, line)) {
        if (line.rfind("frame ", 0) == 0) {
            inFrame = line.find(" mti=" + mti + " fields=") != std::string::npos;
            if (inFrame) frames.push_back(line + "\n");
        } else if (inFrame && line.rfind("  field ", 0) == 0) {
            frames.back() += line + "\n";
        } else {
            inFrame = false;
        }
    }
    return frames;
}

// The value of the field in one frame of Frames ("<none>" when the frame has no such field).
inline std::string FrameField(const std::string& frame, int bit)
{
    const std::string tag = "\n  field " + std::to_string(bit) + " \"";
    const size_t at = frame.find(tag);
    if (at == std::string::npos) return "<none>";
    const size_t start = at + tag.size();
    return frame.substr(start, frame.find("\"\n", start) - start);
}

// The NSU of a frame's routing field ("00" + NSU), "" when it has none.
inline std::string FrameNsu(const std::string& frame)
{
    const size_t at = frame.find("routing=\"00");
    return at == std::string::npos || at + 17 > frame.size() ? "" : frame.substr(at + 11, 6);
}

}  // namespace nvtest
