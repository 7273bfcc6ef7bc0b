/* Test-only access to the C runtime's rand() generator.
 *
 * The sampler draws its initial classes and its shuffles from rand(), whose
 * state is shared by the whole process. Seeding it here therefore fixes the
 * values the package library will see, and reading it here shows how many
 * values the library has consumed. */
#include <stdlib.h>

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
