#include "LZRW1KH.h"
