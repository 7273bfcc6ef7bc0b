/* Test-only probes into the process.
 *
 * rand(): the sampler draws its initial classes and its shuffles from the C
 * runtime's rand(), whose state is shared by the whole process. Seeding it
 * here fixes the values the package library will see, and reading it here
 * shows how many values the library has consumed.
 *
 * Heap in use: the bytes the program holds from malloc() right now, not what
 * the allocator keeps from the system, so it returns to the same figure
 * whenever everything allocated has been freed. Under AddressSanitizer, whose
 * allocator replaces malloc(), its own count is read instead. */
#include <stdlib.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

void corvath_test_seed_rand(int *seed)
{
    srand((unsigned int) *seed);
}

void corvath_test_next_rand(int *n, int *out)
{
    for (int i = 0; i < *n; i++) {
        out[i] = rand();
    }
}

/* Defined only when the AddressSanitizer runtime is loaded. */
extern size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

/* Bytes in use, or -1 where no count is available. */
void corvath_test_heap_in_use(double *bytes)
{
    if (__sanitizer_get_current_allocated_bytes) {
        *bytes = (double) __sanitizer_get_current_allocated_bytes();
        return;
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    struct mallinfo2 info = mallinfo2();
    /* Small blocks in the arenas plus large blocks mapped on their own. */
    *bytes = (double) info.uordblks + (double) info.hblkhd;
#else
    *bytes = -1;
#endif
}
