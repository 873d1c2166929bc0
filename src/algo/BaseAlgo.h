#pragma once

#include <cstdint>

#include "algo/AlgoSessionOption.h"
#include "algo/IAlgo.h"

namespace QOCF {

// The compute-session set-up shared by the algorithms: the session is built
// once per object, at its first Init, and its runtime released when the
// object goes.
class CBaseAlgo : public IAlgo {
public:
    static constexpr uint64_t kAllocatorBytes = 32;

    explicit CBaseAlgo(const AlgoSessionOption &option);
    ~CBaseAlgo() override;

    KRetCode Init(const void *allocator) override;
    KRetCode Process() override;
    KRetCode Deinit() override;
    KRetCode PostProcess() override;

    bool IsSessionBuilt() const { return mSessionBuilt; }
    const AlgoSessionOption &GetSessionOption() const { return mSessionOption; }

    CBaseAlgo(const CBaseAlgo &) = delete;
    CBaseAlgo &operator=(const CBaseAlgo &) = delete;

protected:
    KRetCode SetUp();

private:
    uint8_t mAllocator[kAllocatorBytes] = {};
    bool mSessionBuilt = false;
    AlgoSessionOption mSessionOption;
};

// The version banner: one info line with the build's commit and time.
void ShowVersion();

} // namespace QOCF
