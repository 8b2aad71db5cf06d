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

test_that("small fits show every coefficient, factor terms included, and say what is hidden", {
  set.seed(2)
  n <- 300
  d <- data.frame(z = rnorm(n), g = factor(sample(c("A", "B", "C"), n, TRUE)))
  d$y <- 1 + d$z * (d$g == "B") + rnorm(n)
  cases <- list(list(formula = y ~ g * z, coefs = c("(Intercept)", "gB", "gC", "z", "gB:z", "gC:z")),
                list(formula = y ~ g - 1, coefs = c("gA", "gB", "gC")))
  for (case in cases) {
    fit <- rq_sparse(case$formula, data = d, tau = 0.4)
    label <- deparse(case$formula)
    expect_identical(rownames(coef(summary(fit, se = "iid"))), case$coefs, label = label)
    expect_identical(rownames(vcov(fit, se = "iid")), case$coefs, label = label)
    expect_identical(rownames(confint(fit, se = "iid")), case$coefs, label = label)
    expect_false(any(grepl("Showing", capture.output(print(summary(fit, se = "iid"))))))
  }
  # Many coefficients: the factor term is hidden, and the summary says so.
  d$h <- factor(rep(1:150, 2))
  big <- rq_sparse(y ~ z + h, data = d, tau = 0.5)
  out <- capture.output(print(s <- summary(big, se = "iid")))
  expect_identical(rownames(coef(s)), c("(Intercept)", "z"))
  expect_true(any(grepl("Showing 2 of 151 estimated coefficients \\(149 hidden: choose them with coefs =\\)", out)))
  only <- rq_sparse(y ~ h - 1, data = d, tau = 0.5)
  expect_identical(nrow(coef(summary(only, se = "iid"))), 100L)
})

test_that("a sandwich that falls back to the iid form is reported as iid", {
  set.seed(5)
  n <- 200
  d <- data.frame(x = rnorm(n), g = factor(rep(c("a", "b"), c(190, 10))))
  d$y <- d$x + rnorm(n)
  fit <- rq_sparse(y ~ x + g, data = d, tau = 0.5)
  design <- vatel:::.rq_inference_design(fit)
  # Quantile steps that vanish on the rows of level b: the column gb then
  # sees only zero densities and H is singular.
  b <- cbind(c(0, 0, 0), c(1, 0, -1))
  expect_warning(cov <- vatel:::.rq_cov_asymptotic(fit, design, 0.5, 0.1, b, 1:3, "nid"),
                 "singular matrix H at tau = 0.5.*iid form is used")
  expect_identical(attr(cov, "form"), "iid")
  expect_identical(attr(vatel:::.rq_cov_asymptotic(fit, design, 0.5, 0.1, cbind(0, c(1, 0, 0)),
                                                   1:3, "nid"), "form"), "nid")
  # The printed header names the form each tau used.
  s <- summary(fit, se = "nid")
  expect_identical(unname(s$se_used), "nid")
  s$tau <- c(0.2, 0.5, 0.8)
  s$se_used <- c("nid", "iid", "nid")
  expect_identical(vatel:::.rq_form_description(s),
                   "sandwich (local densities, Hall-Sheather bandwidth) at tau = 0.2, 0.8; iid at tau = 0.5")
  s$se_used <- "iid"
  s$tau <- 0.5
  expect_true(any(grepl("standard errors: iid$", capture.output(print(s)))))
})

test_that("integer case weights count as replications in logLik and the standard errors", {
  set.seed(64)
  n <- 300
  d <- data.frame(x = runif(n), g = factor(sample(c("a", "b", "c"), n, TRUE)),
                  w = sample(0:3, n, TRUE))
  d$y <- 1 + d$x + (d$g == "b") + (0.5 + d$x) * rnorm(n)
  rows <- rep(seq_len(n), d$w)
  weighted <- rq_sparse(y ~ x + g, data = d, weights = w, tau = 0.37, tol = 1e-12)
  listed <- rq_sparse(y ~ x + g, data = d[rows, ], tau = 0.37, tol = 1e-12)
  expect_equal(coef(weighted), coef(listed), tolerance = 1e-9)
  expect_equal(as.numeric(logLik(weighted)), as.numeric(logLik(listed)), tolerance = 1e-12)
  expect_equal(attr(logLik(weighted), "nobs"), sum(d$w))
  expect_equal(AIC(weighted), AIC(listed), tolerance = 1e-12)
  expect_equal(BIC(weighted), BIC(listed), tolerance = 1e-12)
  expect_identical(nobs(weighted), sum(d$w > 0))
  for (se in c("iid", "nid"))
    expect_equal(coef(summary(weighted, se = se)), coef(summary(listed, se = se)),
                 tolerance = 1e-6, label = se)
})
