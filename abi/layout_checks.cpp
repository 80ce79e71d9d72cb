// Compiles the layout table in every build, the Windows target included.
#include "abi/layout_checks.h"
