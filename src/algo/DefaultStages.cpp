// The real stages of the pipeline, in the order the frame runs them.
#include <memory>
#include <new>

#include "algo/StageFactory.h"
#include "algo/of/ModOf.h"
#include "algo/process/ModProcess.h"
#include "algo/regis/ModRegis.h"

namespace QOCF {

namespace {

// Null when the stage cannot be allocated; no exception leaves here.
template <typename Stage>
std::shared_ptr<ModBase> Create(MetaData *metaData)
{
    Stage *stage = new (std::nothrow) Stage(metaData);
    if (stage == nullptr) {
        return nullptr;
    }
    try {
        return std::shared_ptr<ModBase>(stage);  // deletes the stage if it throws
    } catch (...) {
        return nullptr;
    }
}

} // namespace

StageFactory DefaultStageFactory()
{
    StageFactory factory;
    factory.createRegis = &Create<ModRegis>;
    factory.createOf = &Create<ModOf>;
    factory.createProcess = &Create<ModProcess>;
    return factory;
}

} // namespace QOCF
