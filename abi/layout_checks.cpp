// Compiles the layout table in every build, the Windows target included.
#include <quorvane/abi/layout_checks.h>
