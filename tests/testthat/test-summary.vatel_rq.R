# Standard errors, vcov and confint.

se_data <- function(n, seed, hetero = TRUE) {
  set.seed(seed)
  x <- runif(n)
  z <- rnorm(n)
  list(X = cbind("(Intercept)" = 1, x = x, z = z),
       y = 1 + 2 * x - z + (if (hetero) 1 + x else 1) * rnorm(n))
}

test_that("the sandwich and iid forms agree with their formulas on a small dense case", {
  d <- se_data(3000, 61)
  tau <- 0.6
  fit <- rq_sparse(d$X, d$y, tau = tau)
  h <- vatel:::.rq_bandwidth(tau, 3000)
  lo <- coef(rq_sparse(d$X, d$y, tau = tau - h))
  hi <- coef(rq_sparse(d$X, d$y, tau = tau + h))
  dyhat <- drop(d$X %*% (hi - lo))
  f <- pmax(0, 2 * h / (dyhat - .Machine$double.eps^(2 / 3)))
  Hinv <- solve(crossprod(d$X, f * d$X))
  sandwich <- tau * (1 - tau) * Hinv %*% crossprod(d$X) %*% Hinv
  expect_equal(vcov(fit), sandwich, tolerance = 1e-8, ignore_attr = TRUE)
  sparsity <- mean(dyhat) / (2 * h)
  expect_equal(vcov(fit, se = "iid"), tau * (1 - tau) * sparsity^2 * solve(crossprod(d$X)),
               tolerance = 1e-8, ignore_attr = TRUE)
  s <- summary(fit)
  tab <- coef(s)
  expect_identical(colnames(tab), c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
  expect_equal(tab[, "Std. Error"], sqrt(diag(sandwich)), tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(tab[, "z value"], tab[, "Estimate"] / tab[, "Std. Error"])
  ci <- confint(fit, level = 0.9)
  expect_identical(colnames(ci), c("5 %", "95 %"))
  expect_equal(ci[, 2] - ci[, 1], 2 * qnorm(0.95) * tab[, "Std. Error"])
  out <- capture.output(print(s))
  expect_true(any(grepl("sandwich", out)))
  expect_true(any(grepl("tau = 0.6: objective", out, fixed = TRUE)))
})

test_that("summary handles only the coefficients asked for, by default the non-factor ones", {
  set.seed(62)
  n <- 6000
  d <- data.frame(x = runif(n), g = factor(sample(1:1500, n, TRUE)))
  d$y <- d$x + as.integer(d$g) / 1500 + rnorm(n)
  fit <- rq_sparse(y ~ x + g, data = d, tau = 0.5)
  s <- summary(fit, se = "iid")
  expect_identical(rownames(coef(s)), c("(Intercept)", "x"))
  some <- summary(fit, se = "iid", coefs = c("x", "g7"))
  expect_identical(rownames(coef(some)), c("x", "g7"))
  expect_equal(coef(some)["x", ], coef(s)["x", ])
  expect_error(summary(fit, coefs = "nope"), "coefs names unknown coefficient\\(s\\): nope")
  expect_error(summary(fit, se = "boot", R = 1), "R must be")
})

test_that("bootstrap errors follow the seed and not the number of workers", {
  d <- se_data(2000, 63)
  fit <- rq_sparse(d$X, d$y, tau = c(0.3, 0.7))
  set.seed(7)
  one <- vcov(fit, se = "boot", R = 30, workers = 1)
  # (R CMD check allows two worker processes.)
  workers <- if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) 2L else 4L
  set.seed(7)
  four <- vcov(fit, se = "boot", R = 30, workers = workers)
  expect_identical(one, four)
  set.seed(8)
  other <- vcov(fit, se = "boot", R = 30, workers = 1)
  expect_false(identical(one, other))
  # Close to the sandwich at this n.
  ratio <- sqrt(diag(one[[2]])) / sqrt(diag(vcov(fit)[[2]]))
  expect_true(all(ratio > 0.6 & ratio < 1.6))
})
