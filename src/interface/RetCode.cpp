/*
 * Maps a result code to the spelling of its enumerator through a switch over string literals, so
 * the returned pointer stays valid for the whole run and the caller must not free it.
 */
#include "interface/RetCode.h"

const char *RetCodeToStr(KRetCode code)
{
    switch (code) {
        case RC_NG: return "RC_NG";
        case RC_Error: return "RC_Error";
        case RC_NoImplementation: return "RC_NoImplementation";
        case RC_NullPointer: return "RC_NullPointer";
        case RC_OutOfMemory: return "RC_OutOfMemory";
        case RC_NoEntity: return "RC_NoEntity";
        case RC_NoInterface: return "RC_NoInterface";
        case RC_Busy: return "RC_Busy";
        case RC_InvalidArgument: return "RC_InvalidArgument";
        case RC_IndexOutOfRange: return "RC_IndexOutOfRange";
        case RC_OutOfTime: return "RC_OutOfTime";
        case RC_Retry: return "RC_Retry";
        case RC_OpenFailed: return "RC_OpenFailed";
        case RC_RWFailed: return "RC_RWFailed";
        case RC_InitFailed: return "RC_InitFailed";
        // RC_OK has no case of its own, so it would get this text too.
        default: return "unknow error code";
    }
}
