library(testthat)
library(corvath)

results <- as.data.frame(test_check("corvath"))
# The count of tests, in the form tools/test-installed.R prints: a test that
# failed, errored or warned counts as failed.
bad <- results$failed > 0 | results$error | results$warning > 0
cat(sprintf("\n%d passed, %d failed, %d skipped\n", sum(!bad & !results$skipped), sum(bad),
            sum(results$skipped & !bad)))
