#include "lzh.h"
