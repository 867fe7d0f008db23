#include "fileSys.h"
