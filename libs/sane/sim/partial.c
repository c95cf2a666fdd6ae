/* A backend that lacks sane_cancel: the binding must refuse it and close it again. */
#include <sane/sane.h>

/* Keeps the entry points visible to a loader even when the build hides symbols by default. */
#define EXPORT __attribute__((visibility("default")))

EXPORT SANE_Status sane_init(SANE_Int* v, SANE_Auth_Callback cb) {
    (void)cb;
    /* The version is optional in SANE, so a null pointer is passed over. */
    if (v) *v = 0;
    return SANE_STATUS_GOOD;
}
EXPORT void sane_exit(void) {}
EXPORT SANE_Status sane_get_devices(const SANE_Device*** l, SANE_Bool local) {
    (void)local;
    /* An empty SANE list is a pointer to a null entry, not a null list. It is static because the
       caller reads it after the return. */
    static const SANE_Device* none[] = {0};
    *l = none;
    return SANE_STATUS_GOOD;
}
/* Refuses every name and leaves the handle unset, so the calls below that take one have no device
   to work on. */
EXPORT SANE_Status sane_open(SANE_String_Const n, SANE_Handle* h) {
    (void)n;
    (void)h;
    return SANE_STATUS_INVAL;
}
EXPORT void sane_close(SANE_Handle h) {
    (void)h;
}
EXPORT const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle h, SANE_Int n) {
    (void)h;
    (void)n;
    return 0;
}
EXPORT SANE_Status sane_control_option(SANE_Handle h, SANE_Int n, SANE_Action a, void* v, SANE_Int* i) {
    (void)h;
    (void)n;
    (void)a;
    (void)v;
    (void)i;
    return SANE_STATUS_INVAL;
}
EXPORT SANE_Status sane_get_parameters(SANE_Handle h, SANE_Parameters* p) {
    (void)h;
    (void)p;
    return SANE_STATUS_INVAL;
}
EXPORT SANE_Status sane_start(SANE_Handle h) {
    (void)h;
    return SANE_STATUS_INVAL;
}
EXPORT SANE_Status sane_read(SANE_Handle h, SANE_Byte* b, SANE_Int m, SANE_Int* l) {
    (void)h;
    (void)b;
    (void)m;
    (void)l;
    return SANE_STATUS_INVAL;
}
