/*
 * Registers other waiting threads' stacks as LeakSanitizer roots, replacing any earlier set.
 */
#ifndef FUZZ_THREAD_ROOTS_H
#define FUZZ_THREAD_ROOTS_H

#ifdef __cplusplus
extern "C" {
#endif

void fuzz_thread_roots_register (void);
void fuzz_thread_roots_release (void);

#ifdef __cplusplus
}
#endif

#endif
