/* A camera application's build in one file: finds the installed library
 * through its CMake package or pkg-config, links it and checks its answers.
 * PLN_PACKAGE_VERSION is the version that the package files claim. */
#include <stdio.h>
#include <string.h>

#include <vantor_pallanor.h>

#ifndef PLN_PACKAGE_VERSION
#error "build with -DPLN_PACKAGE_VERSION=\"<version of the package files>\""
#endif

static int failures;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "consumer: %s\n", what);
        failures++;
    }
}

int main(void) {
    PlnVersion v;
    char numbers[64];
    memset(&v, 0, sizeof v);
    check(PLN_GetVersionInfo(NULL) == PLN_ERR_ARG, "PLN_GetVersionInfo(NULL) is not refused");
    check(PLN_GetVersionInfo(&v) == PLN_OK, "PLN_GetVersionInfo fails");
    snprintf(numbers, sizeof numbers, "%d.%d.%d.%d", (int)v.major, (int)v.minor, (int)v.build,
             (int)v.revision);
    check(strcmp(numbers, PLN_PACKAGE_VERSION) == 0,
          "the library's version numbers differ from the package's");
    check(v.versionText && strcmp(v.versionText, "V_QRT_Pallanor_" PLN_PACKAGE_VERSION) == 0,
          "unexpected version text");
    check(v.buildDate && strcmp(v.buildDate, "11/09/2020") == 0, "unexpected build date");

    /* Focal length 200 / (2 tan 30 deg), times pi, times 1.11 (or 1.06 turned),
     * raised to a multiple of 16. */
    check(PLN_CalcResultLength(200, 150, 0, 0, 0, 60.0f, 180.0f) == 608, "result length, 0 deg");
    check(PLN_CalcResultLength(200, 150, 0, 0, 90, 60.0f, 180.0f) == 576, "result length, 90 deg");
    check(PLN_CalcResultLength(200, 150, 0, 3, 0, 60.0f, 180.0f) == 0,
          "result length of an unknown projection");

    if (failures) return 1;
    printf("%s: %s, length 608\n", PLN_PACKAGE_VERSION, v.versionText);
    return 0;
}
