#pragma once

#include "qomod/QoMod.h"

// Printed name of a result code, "unknow error code" for the gap and for
// values outside the table. Never asked for RC_OK.
const char *RetCodeToStr(KRetCode code);
