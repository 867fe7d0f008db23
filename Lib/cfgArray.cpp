#include "cfgArray.h"
