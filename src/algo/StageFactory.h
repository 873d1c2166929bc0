#pragma once

#include <functional>
#include <memory>

#include "algo/MetaData.h"
#include "algo/ModBase.h"

namespace QOCF {

// How the algorithm frame creates its three stages, in pipeline order. A
// creator returns null when the stage cannot be created; an empty creator
// counts as such.
struct StageFactory {
    using Creator = std::function<std::shared_ptr<ModBase>(MetaData *)>;
    Creator createRegis;
    Creator createOf;
    Creator createProcess;
};

// The real stages (ModRegis, ModOf, ModProcess). Defined apart from the frame,
// so that the frame's tests can link it with stages of their own.
StageFactory DefaultStageFactory();

} // namespace QOCF
