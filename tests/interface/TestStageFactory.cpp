// The exported functions create their stages through this factory: here the
// recording doubles instead of the real stages.
#include "algo/FakeStages.h"
#include "algo/StageFactory.h"

QOCF::StageFactory QOCF::DefaultStageFactory()
{
    return fake::Factory();
}
