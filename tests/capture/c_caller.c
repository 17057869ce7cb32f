/* A C application's view of the library: the public header only. */
#include <stdio.h>
#include <string.h>

#include "vantor_pallanor.h"

/* Exits with the number of the first check that fails, 1 to 7, or 0 once the version, length and
   bad-argument checks all pass. */
int main(void) {
    PlnVersion v;
    PlnInitParam p;
    void* handle = NULL;
    memset(&v, 0, sizeof v);
    memset(&p, 0, sizeof p);
    if (PLN_GetVersionInfo(NULL) != PLN_ERR_ARG) return 1;
    if (PLN_GetVersionInfo(&v) != PLN_OK) return 2;
    if (v.major != 1 || v.minor != 6 || v.build != 125235105 || v.revision != 175) return 3;
    if (!v.versionText || strcmp(v.versionText, "V_QRT_Pallanor_1.6.125235105.175") != 0) return 4;
    if (PLN_CalcResultLength(200, 150, 0, 0, 0, 60.0f, 180.0f) != 608) return 5;
    /* The zeroed block has no frame size, so init must refuse it and leave the handle NULL, which
       the next check relies on. */
    if (PLN_Init(&p, &handle) != PLN_ERR_ARG || handle != NULL) return 6;
    if (PLN_Uninit(&handle) != PLN_ERR_ARG) return 7;
    printf("%s (%s)\n", v.versionText, v.buildDate);
    return 0;
}
