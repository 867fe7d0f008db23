#include "LZRW1.h"
