// fault_places.h - faults aimed at one place of the code at a time. A system-call hook (a read or a
// write of the transaction log, say) asks Hit() whether the call it is making should fail. In the
// counting mode every call is let through and its call stack recorded: the distinct stacks met are
// the places the step reached. In the failing mode only the calls made from the one stack aimed at
// fail, every time they come (a loop that retries its read fails each time), and the others go.
// A place is named by the innermost frame of the code under test that is not part of the layers
// named as library (the log library, the platform layer, the tests' own hooks): its function and
// source line, and the library function it called.
//
// Stacks are compared by their return addresses, so a place is the same only within one process;
// the step is played through Through(), which cuts the test's own frames off, so that the counting
// and the failing runs may reach it from different lines. Threads the step starts keep their whole
// stack. Names are found with addr2line, one run for every set of places named.
//
// Thread-safety: Hit() may be called from any thread; the rest from the test's thread while no hook
// is called.
#pragma once

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace faultplaces {

// What the hooked call does to the file.
enum class Op : uint8_t { kRead, kRewrite, kInsert };

inline const char* OpName(Op op)
{
    switch (op) {
    case Op::kRead: return "read";
    case Op::kRewrite: return "rewrite";
    case Op::kInsert: return "insert";
    }
    return "?";
}

// The return addresses of a call, innermost first, the hook's own frames left out.
using Stack = std::vector<uintptr_t>;

// One place a step reached: what it did there and from where.
struct Place {
    Op op = Op::kRead;
    Stack stack;
    bool operator<(const Place& o) const { return op != o.op ? op < o.op : stack < o.stack; }
    bool operator==(const Place& o) const { return op == o.op && stack == o.stack; }
};

// Frames looked at of each call: the module's call sites through the log library and the platform
// layer lie well within them.
inline constexpr int kStackDepth = 64;

// Frames of the thread's stack at and above the caller of Through() while it runs; -1 elsewhere.
inline thread_local int t_outerFrames = -1;

// The stack of Hit()'s caller (the hook): this function's and Hit()'s own frames left out, and on a
// thread inside Through() the frames of Through()'s caller and above.
__attribute__((noinline)) inline Stack CaptureStack()
{
    void* frames[kStackDepth];
    const int n = backtrace(frames, kStackDepth);
    const int end = t_outerFrames >= 0 && t_outerFrames < n ? n - t_outerFrames : n;
    Stack s;
    for (int i = 2; i < end; ++i) s.push_back(uintptr_t(frames[i]));
    return s;
}

// Runs the step so that the places it meets on this thread do not depend on which line of the
// test called it: the counting run and the failing runs may play the step from different lines.
template <typename F>
__attribute__((noinline)) void Through(F&& step)
{
    void* frames[kStackDepth];
    const int saved = t_outerFrames;
    t_outerFrames = backtrace(frames, kStackDepth) - 1;
    step();
    t_outerFrames = saved;
    asm volatile("");  // the call above is not the function's last: its return address stays inside
}

class Aim {
public:
    // Counting: every call goes, its place is recorded.
    void Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = Mode::kCounting;
        met_.clear();
    }
    // Failing: the calls made from the place fail; the others go.
    void Fail(const Place& place)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = Mode::kFailing;
        target_ = place;
        failed_ = 0;
    }
    void Stop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = Mode::kOff;
    }
    // Asked by a hook for each call it sees.
    __attribute__((noinline)) bool Hit(Op op)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (mode_ == Mode::kOff) return false;
        }
        Place p{op, CaptureStack()};
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ == Mode::kCounting) {
            met_.insert(std::move(p));
            return false;
        }
        if (mode_ != Mode::kFailing || !(p == target_)) return false;
        ++failed_;
        return true;
    }
    std::vector<Place> Met() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return {met_.begin(), met_.end()};
    }
    // How many calls the aimed place made fail since Fail().
    int Failed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }

private:
    enum class Mode { kOff, kCounting, kFailing };
    mutable std::mutex mutex_;
    Mode mode_ = Mode::kOff;
    std::set<Place> met_;
    Place target_;
    int failed_ = 0;
};

// A frame as addr2line tells it.
struct Frame {
    std::string function;
    std::string file;  // the source path ("??" unknown)
    int line = 0;
};

// Each address's frame (the innermost of the functions inlined there), one addr2line run for all.
inline std::map<uintptr_t, Frame> Resolve(const std::set<uintptr_t>& addresses)
{
    std::map<uintptr_t, Frame> out;
    std::map<std::string, std::vector<std::pair<uintptr_t, uintptr_t>>> byObject;  // object -> (address, offset)
    for (uintptr_t a : addresses) {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(a), &info) == 0 || info.dli_fname == nullptr) {
            out[a] = {"??", "??", 0};
            continue;
        }
        // A return address points after the call; one byte back lies inside it.
        byObject[info.dli_fname].push_back({a, a - 1 - uintptr_t(info.dli_fbase)});
    }
    for (const auto& [object, list] : byObject) {
        // The program itself may be named as it was started (a relative path, or a bare name),
        // which addr2line, run elsewhere, would not find: its own absolute path then.
        std::string path = object;
        if (path.empty() || path[0] != '/') {
            char exe[4096];
            const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
            if (n > 0) path.assign(exe, size_t(n));
        }
        char name[] = "/tmp/fault_places_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) continue;
        std::string text;
        for (const auto& entry : list) {
            char hex[32];
            std::snprintf(hex, sizeof hex, "0x%llx\n", static_cast<unsigned long long>(entry.second));
            text += hex;
        }
        const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
        close(fd);
        // -a heads each address's answer; -i gives the functions inlined there, innermost first.
        const std::string command = "addr2line -a -i -f -C -e '" + path + "' < " + name;
        FILE* p = written ? popen(command.c_str(), "r") : nullptr;
        std::vector<std::string> lines;
        char buffer[4096];
        while (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr)
            lines.emplace_back(buffer, std::strcspn(buffer, "\n"));
        size_t at = 0;
        for (const auto& entry : list) {
            Frame f{"??", "??", 0};
            while (at < lines.size() && lines[at].rfind("0x", 0) != 0) ++at;
            if (at + 2 < lines.size()) {
                f.function = lines[at + 1];
                std::string where = lines[at + 2];
                const size_t space = where.find(' ');
                if (space != std::string::npos) where.resize(space);  // " (discriminator n)"
                const size_t colon = where.rfind(':');
                f.file = where.substr(0, colon);
                if (colon != std::string::npos) f.line = std::atoi(where.c_str() + colon + 1);
            }
            ++at;
            out[entry.first] = f;
        }
        if (p != nullptr) pclose(p);
        unlink(name);
    }
    return out;
}

// Names places: "read in RecoverRecord (corvanet/src/recovery/log_recovery.cpp:210) via
// LeLogTerminalEx". The frames whose file holds one of the library's path parts are skipped; the
// path is given from the first of the roots found in it ("corvanet/", "basico/", ...).
class Namer {
public:
    Namer(std::vector<std::string> library, std::vector<std::string> roots)
        : library_(std::move(library)), roots_(std::move(roots))
    {
    }

    std::vector<std::string> Names(const std::vector<Place>& places)
    {
        std::set<uintptr_t> wanted;
        for (const Place& p : places)
            for (uintptr_t a : p.stack)
                if (!frames_.count(a)) wanted.insert(a);
        if (!wanted.empty())
            for (auto& [a, f] : Resolve(wanted)) frames_[a] = f;
        std::vector<std::string> names;
        for (const Place& p : places) names.push_back(Name(p));
        return names;
    }

private:
    bool InLibrary(const Frame& f) const
    {
        if (f.file == "??" || f.file.find("fault_places.h") != std::string::npos) return true;
        for (const std::string& part : library_)
            if (f.file.find(part) != std::string::npos) return true;
        return false;
    }
    std::string Short(const std::string& file) const
    {
        for (const std::string& root : roots_) {
            const size_t at = file.find("/" + root);
            if (at != std::string::npos) return file.substr(at + 1);
        }
        return file;
    }
    // The function's name without its namespace of the file and its parameters.
    static std::string Bare(std::string function)
    {
        const std::string anonymous = "(anonymous namespace)::";
        for (size_t at; (at = function.find(anonymous)) != std::string::npos;) function.erase(at, anonymous.size());
        const size_t paren = function.find('(');
        if (paren != std::string::npos) function.resize(paren);
        return function;
    }
    std::string Name(const Place& p) const
    {
        std::string via;
        for (uintptr_t a : p.stack) {
            const auto it = frames_.find(a);
            if (it == frames_.end()) continue;
            const Frame& f = it->second;
            if (InLibrary(f)) {
                if (f.file != "??") via = f.function;
                continue;
            }
            const std::string function = Bare(f.function);
            std::string name = std::string(OpName(p.op)) + " in " + function + " (" + Short(f.file) + ":" +
                               std::to_string(f.line) + ")";
            if (!via.empty()) name += " via " + Bare(via);
            return name;
        }
        return std::string(OpName(p.op)) + " in the library only";
    }

    std::vector<std::string> library_;
    std::vector<std::string> roots_;
    std::map<uintptr_t, Frame> frames_;
};

}  // namespace faultplaces
