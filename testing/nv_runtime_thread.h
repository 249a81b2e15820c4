// A runtime thread (NV_ThreadInit) running a lambda, joined at the end of its scope: tests use
// it instead of std::thread so that the thread has its own runtime record from the start.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "nv_thread_local.h"

namespace nvtest {

class RuntimeThread {
public:
    explicit RuntimeThread(std::function<void()> fn) : fn_(std::move(fn))
    {
        NV_RuntimeInit();
        auto entry = [](void* p) -> int32_t {
            static_cast<RuntimeThread*>(p)->fn_();
            return 0;
        };
        started_ = NV_ThreadInit(&thread_, entry, this, nullptr) == NV_SUCCESS;
        EXPECT_TRUE(started_);
    }
    ~RuntimeThread() { Join(); }
    void Join()
    {
        if (started_) {
            EXPECT_EQ(NV_ThreadJoin(&thread_, nullptr), NV_SUCCESS);
        }
        started_ = false;
    }
    RuntimeThread(const RuntimeThread&) = delete;
    RuntimeThread& operator=(const RuntimeThread&) = delete;

private:
    std::function<void()> fn_;
    NV_THREAD thread_ = nullptr;
    bool started_ = false;
};

}  // namespace nvtest
