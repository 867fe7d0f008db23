#include "fileUtils.h"
