/* The bundled yyjson 0.12.0 (the release's files, unchanged, in yyjson/). configure defines
   BRENVOLT_BUNDLED_YYJSON when it finds no system yyjson >= 0.12 or is told to use this copy;
   otherwise this unit is empty and the system library is linked. */
#ifdef BRENVOLT_BUNDLED_YYJSON
#include "yyjson/yyjson.c"
#else
typedef int brenvolt_uses_system_yyjson; /* a translation unit may not be empty */
#endif
