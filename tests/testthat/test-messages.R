# Messages and printed output a new user meets first.

test_that("inputs without observations or of the wrong kind are named as such", {
  d <- data.frame(x = numeric(), y = numeric())
  expect_error(rq_sparse(y ~ x, data = d), "no observations")
  d <- data.frame(x = c(1, NA, NA), y = c(NA, 1, 2))
  expect_error(rq_sparse(y ~ x, data = d), "no observations")
  set.seed(4)
  X <- cbind(1, rnorm(30))
  fit <- rq_sparse(X, rnorm(30))
  expect_error(predict(fit, c(1, 2)), "^newdata must be a numeric matrix")
  expect_error(predict(fit, data.frame(a = 1, b = 2)), "^newdata is a data frame")
  expect_error(predict(fit, cbind(1, NA)), "^newdata contains NA")
})

test_that("predictions at rows with missing values are NA, as for lm", {
  set.seed(5)
  d <- data.frame(x = rnorm(80), g = factor(sample(c("a", "b"), 80, TRUE)))
  d$y <- d$x + rnorm(80)
  fit <- rq_sparse(y ~ x + g, data = d, tau = c(0.3, 0.6))
  one <- predict(fit, data.frame(x = NA, g = "a"))
  expect_identical(dim(one), c(1L, 2L))
  expect_true(all(is.na(one)))
  new <- data.frame(x = c(NA, 1, 2), g = c("a", NA, "b"))
  p <- predict(fit, new)
  expect_true(all(is.na(p[1:2, ])))
  expect_equal(p[3, ], predict(fit, new[3, ])[1, ], tolerance = 0)
  expect_equal(unname(p[3, ]), unname(coef(fit)[1, ] + 2 * coef(fit)[2, ] + coef(fit)[3, ]),
               tolerance = 1e-12)
})

test_that("an offset the fit was given is taken from newdata, or its absence named", {
  set.seed(6)
  d <- data.frame(x = rnorm(60), off = runif(60))
  d$y <- d$x + d$off + rnorm(60)
  fit <- rq_sparse(y ~ x, data = d, offset = off)
  expect_equal(predict(fit, d[1:3, ]), fitted(fit)[1:3], tolerance = 1e-12)
  expect_error(predict(fit, d[1:3, "x", drop = FALSE]),
               "the fit has offset = off, which cannot be evaluated in newdata")
  off <- 1:5  # found outside newdata, but of the wrong length
  expect_error(predict(fit, d[1:3, "x", drop = FALSE]),
               "offset = off: it gives 5 value\\(s\\) for the 3 row\\(s\\).*newdata must hold")
  formula_offset <- rq_sparse(y ~ x + offset(off), data = d)
  expect_equal(predict(formula_offset, d[1:3, ]), fitted(formula_offset)[1:3], tolerance = 1e-12)
})

test_that("printed counts agree in number and the significance legend comes once", {
  set.seed(7)
  y <- rnorm(40)
  one <- rq_sparse(matrix(1, 40, 1), y)
  expect_true(any(grepl("40 observations, 1 coefficient$", capture.output(print(one)))))
  constrained <- rq_sparse_constrained(matrix(1, 40, 1), y, R = matrix(1, 1, 1), r = -10)
  expect_true(any(grepl("1 coefficient, 1 linear constraint R b", capture.output(print(constrained)))))
  grid <- rq_sparse(cbind(1, x = rnorm(40)), y, tau = c(0.25, 0.5, 0.75))
  out <- capture.output(print(summary(grid, se = "iid")))
  expect_identical(sum(grepl("Signif. codes", out)), 1L)
  expect_match(out[length(out)], "Signif. codes")
})

test_that("arguments the methods do not use are named in a warning", {
  set.seed(8)
  d <- data.frame(x = rnorm(50))
  d$y <- d$x + rnorm(50)
  fit <- rq_sparse(y ~ x, data = d)
  calls <- list(summary = function() summary(fit, se = "iid", B = 100),
                vcov = function() vcov(fit, se = "iid", B = 100),
                confint = function() confint(fit, se = "iid", B = 100),
                predict = function() predict(fit, d[1:2, ], B = 100),
                residuals = function() residuals(fit, B = 100),
                fitted = function() fitted(fit, B = 100))
  for (name in names(calls))
    expect_warning(calls[[name]](), sprintf("%s\\(\\) does not use argument\\(s\\) B", name),
                   label = name)
  expect_silent(summary(fit, se = "iid"))
  expect_silent(predict(fit, d[1:2, ]))
})
