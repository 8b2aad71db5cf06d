# The coefficient-against-tau plot of a grid fit.

test_that("plot of a tau grid draws to a PNG file", {
  set.seed(64)
  n <- 1500
  x <- runif(n)
  z <- rnorm(n)
  X <- cbind("(Intercept)" = 1, x = x, z = z)
  y <- 1 + 2 * x - z + (1 + x) * rnorm(n)
  fit <- rq_sparse(X, y, tau = 1:9 / 10)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 400)
  plot(fit)
  grDevices::dev.off()
  expect_true(file.exists(file))
  expect_gt(file.size(file), 5000)
  unlink(file)
  expect_error(plot(rq_sparse(X, y)), "several values of tau")
  expect_error(plot(fit, level = 2), "level must be")
})
