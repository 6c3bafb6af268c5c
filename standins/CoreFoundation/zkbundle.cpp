#include "zkbundle.h"
