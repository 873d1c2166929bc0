#pragma once

#include "algo/MetaData.h"
#include "qomod/QoMod.h"

namespace QOCF {

// A pipeline stage. Stages share nothing but the frame metadata, which the
// algorithm object owns and which outlives them.
class ModBase {
public:
    explicit ModBase(MetaData *metaData) : mMetaData(metaData) {}
    virtual ~ModBase() = default;

    virtual KRetCode Init() = 0;
    virtual KRetCode Process() = 0;
    virtual KRetCode Reset() = 0;
    virtual KRetCode ResetState() = 0;
    virtual KRetCode DeInit() = 0;

    ModBase(const ModBase &) = delete;
    ModBase &operator=(const ModBase &) = delete;

protected:
    MetaData *mMetaData;
};

} // namespace QOCF
