/* Test-only user-supplied uniform generator for R (RNGkind("user-supplied")):
 * a fixed cycle of values that includes 0 and 1, which runif() draws again
 * and unif_rand() passes on as they are. */
static const double values[] = {0.0, 0.37, 1.0, 0.81, 0.05, 0.0, 0.64, 1.0, 0.22, 0.93, 0.5};
static const unsigned count = sizeof(values) / sizeof(values[0]);
static unsigned next = 0;
static double current;

double *user_unif_rand(void)
{
    current = values[next];
    next = (next + 1) % count;
    return &current;
}

void user_unif_init(unsigned int seed)
{
    next = seed % count;
}
