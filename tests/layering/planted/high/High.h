#pragma once
#include "low/Low.h"
#include "side/Side.h"
#include "../low/Low.h"
#include "Beside.h"
