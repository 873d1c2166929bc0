#pragma once

#include "qomod/QoMod.h"

namespace QOCF {

// What every algorithm object offers its owner.
class IAlgo {
public:
    virtual ~IAlgo() = default;
    // allocator: the caller's 32-byte allocator description (copied).
    virtual KRetCode Init(const void *allocator) = 0;
    virtual KRetCode Process() = 0;
    virtual KRetCode Deinit() = 0;
    virtual KRetCode PostProcess() = 0;
};

} // namespace QOCF
