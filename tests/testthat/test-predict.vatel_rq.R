# Predictions at new data from the fit's terms and factor levels.

test_that("predict at rows of the data equals the fitted values", {
  library(splines)
  set.seed(51)
  n <- 2000
  d <- data.frame(x = runif(n), g = factor(sample(paste0("L", 1:500), n, TRUE)),
                  o = rnorm(n, sd = 0.1))
  d$y <- sin(6 * d$x) + rnorm(n)
  fit <- rq_sparse(y ~ bs(x, 12) + g, data = d, tau = 0.6, offset = o)
  expect_equal(predict(fit, newdata = d[1:10, ]), fitted(fit)[1:10], tolerance = 1e-12)
  expect_identical(predict(fit), fitted(fit))
  grid <- rq_sparse(y ~ bs(x, 5) + offset(o), data = d, tau = c(0.25, 0.75))
  expect_equal(predict(grid, newdata = d[21:30, ]), fitted(grid)[21:30, ],
               tolerance = 1e-12)
  # A matrix fit predicts from a design matrix of its columns.
  X <- model.matrix(~ x, d)
  mfit <- rq_sparse(X, d$y)
  expect_equal(unname(predict(mfit, X[1:5, ])), unname(fitted(mfit)[1:5]))
  expect_error(predict(mfit, X[, 1, drop = FALSE]), "newdata has 1 columns but the fit has 2")
})

test_that("an unseen factor level is a clear error", {
  set.seed(52)
  d <- data.frame(x = runif(200), g = factor(sample(c("a", "b", "c"), 200, TRUE)))
  d$y <- d$x + rnorm(200)
  fit <- rq_sparse(y ~ x + g, data = d)
  new <- data.frame(x = 0.5, g = factor("z"))
  expect_error(predict(fit, new), "newdata has level\\(s\\) 'z' of factor g that the fit has not seen")
  # A known level given as text works.
  expect_equal(unname(predict(fit, data.frame(x = 0.5, g = "b"))),
               sum(coef(fit) * c(1, 0.5, 1, 0)))
})
