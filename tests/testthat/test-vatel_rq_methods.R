# The methods of a fit: extractors, likelihood, formula, design, update.

method_data <- function(n = 800, seed = 41) {
  set.seed(seed)
  g <- factor(sample(paste0("G", 1:8), n, TRUE))
  x <- runif(n)
  data.frame(y = 2 * x + as.integer(g) / 4 + (1 + x) * rnorm(n), x = x, g = g)
}

test_that("extractors give the fit's pieces, per tau for a grid", {
  d <- method_data()
  fit <- rq_sparse(y ~ x + g, data = d, tau = c(0.3, 0.7))
  expect_identical(dim(coef(fit)), c(9L, 2L))
  expect_identical(dim(fitted(fit)), c(800L, 2L))
  expect_equal(fitted(fit) + residuals(fit), cbind(d$y, d$y), ignore_attr = TRUE)
  expect_identical(nobs(fit), 800L)
  expect_identical(deviance(fit), fit$objective)
  for (k in 1:2) {
    e <- residuals(fit)[, k]
    expect_equal(deviance(fit)[[k]], sum(e * (fit$tau[k] - (e < 0))))
  }
  expect_s4_class(model.matrix(fit), "dgCMatrix")
  expect_identical(formula(fit), y ~ x + g)
  expect_s3_class(terms(fit), "terms")
  matrix_fit <- rq_sparse(model.matrix(fit), d$y)
  expect_error(formula(matrix_fit), "has no formula")
})

test_that("logLik is the asymmetric-Laplace likelihood; AIC and BIC follow it", {
  d <- method_data()
  fit <- rq_sparse(y ~ x + g, data = d, tau = 0.4)
  ll <- logLik(fit)
  # The density tau (1 - tau) / sigma exp(-rho_tau(e) / sigma) at sigma = D / n.
  sigma <- deviance(fit) / 800
  e <- residuals(fit)
  direct <- sum(log(0.4 * 0.6 / sigma) - e * (0.4 - (e < 0)) / sigma)
  expect_equal(as.numeric(ll), direct)
  expect_identical(attr(ll, "df"), 9L)
  expect_equal(AIC(fit), -2 * direct + 2 * 9)
  expect_equal(BIC(fit), -2 * direct + log(800) * 9)
  # sigma maximises the likelihood: a nearby scale gives less.
  worse <- sum(log(0.4 * 0.6 / (1.1 * sigma)) - e * (0.4 - (e < 0)) / (1.1 * sigma))
  expect_lt(worse, as.numeric(ll))
})

test_that("update refits through the stored call", {
  d <- method_data()
  fit <- rq_sparse(y ~ x + g, data = d, tau = 0.5)
  expect_identical(coef(update(fit, tau = 0.25)), coef(rq_sparse(y ~ x + g, data = d, tau = 0.25)))
  smaller <- update(fit, . ~ . - g)
  expect_identical(names(coef(smaller)), c("(Intercept)", "x"))
  named <- rq_sparse(formula = y ~ x, data = d, tau = 0.6)
  expect_identical(coef(update(named, tau = 0.4)), coef(rq_sparse(y ~ x, data = d, tau = 0.4)))
})

test_that("print shows a grid and the aliased count", {
  d <- method_data()
  X <- cbind(model.matrix(~ x + g, d), dup = d$x)
  expect_warning(fit <- rq_sparse(X, d$y, tau = c(0.2, 0.8)), "dup")
  out <- capture.output(print(fit))
  expect_match(out[1], "tau = 0.2, 0.8", fixed = TRUE)
  expect_true(any(grepl("1 aliased, left out", out, fixed = TRUE)))
})
