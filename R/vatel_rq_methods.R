# Methods of the "vatel_rq" fit object: printing, extractors, the
# asymmetric-Laplace likelihood, formula and design.  A fit at k values of
# tau keeps its coefficients as a p x k matrix and its residuals and fitted
# values as n x k matrices (plain vectors when k = 1); per-tau scalars
# (objective, iterations, ...) are vectors of length k.

print.vatel_rq <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Sparse quantile regression (Frisch-Newton interior point), tau = ",
      paste(format(x$tau, digits = digits), collapse = ", "), "\n", sep = "")
  if (!is.null(x$terms))
    cat("Call: ", paste(deparse(x$call, width.cutoff = 500L), collapse = " "), "\n", sep = "")
  cat(.rq_count(x$n, "observation"), ", ", .rq_count(x$p, "coefficient"), sep = "")
  if (any(x$aliased)) cat(" (", sum(x$aliased), " aliased, left out)", sep = "")
  if (!is.null(x$n_constraints))
    cat(", ", .rq_count(x$n_constraints, "linear constraint"), " R b >= r", sep = "")
  cat("\n")
  cat("Objective (sum of check losses): ",
      paste(format(x$objective, digits = digits), collapse = ", "), "\n", sep = "")
  state <- if (all(x$converged)) "Converged" else "NOT converged"
  cat(state, " after ", paste(x$iterations, collapse = ", "), " iterations (duality gap ",
      paste(format(x$duality_gap, digits = 3L), collapse = ", "), "), ",
      format(x$time, digits = 3L), " s\n", sep = "")
  coefs <- x$coefficients
  total <- NROW(coefs)
  shown <- min(total, 20L)
  if (shown < total) {
    cat("Coefficients (first ", shown, " of ", total, "):\n", sep = "")
  } else {
    cat("Coefficients:\n")
  }
  part <- if (is.matrix(coefs)) coefs[seq_len(shown), , drop = FALSE] else coefs[seq_len(shown)]
  print.default(format(part, digits = digits), print.gap = 2L, quote = FALSE)
  invisible(x)
}

coef.vatel_rq <- function(object, ...) object$coefficients

# Residuals and fitted values padded back to the rows of the data when the
# na.action asks for it (na.exclude), as lm does.
residuals.vatel_rq <- function(object, ...) {
  .rq_warn_dots("residuals()", ...)
  stats::naresid(object$na.action, object$residuals)
}

fitted.vatel_rq <- function(object, ...) {
  .rq_warn_dots("fitted()", ...)
  stats::napredict(object$na.action, object$fitted.values)
}

nobs.vatel_rq <- function(object, ...) object$n

# The sum of (weighted) check losses, one value per tau.
deviance.vatel_rq <- function(object, ...) object$objective

# The asymmetric-Laplace log-likelihood at the maximum-likelihood scale
# sigma = objective / n:  n (log(tau (1 - tau)) - 1 - log(sigma)), with the
# number of estimated coefficients as degrees of freedom; one value per tau.
# Case weights count as replications: n is the sum of the weights.
logLik.vatel_rq <- function(object, ...) {
  n <- if (is.null(object$weights)) object$n else sum(object$weights)
  sigma <- object$objective / n
  value <- n * (log(object$tau * (1 - object$tau)) - 1 - log(sigma))
  structure(value, df = object$p, nobs = n, class = "logLik")
}

formula.vatel_rq <- function(x, ...) {
  if (is.null(x$terms))
    .rq_fail("this fit was given a design matrix, not a formula: it has no formula")
  stats::formula(x$terms)
}

terms.vatel_rq <- function(x, ...) {
  if (is.null(x$terms))
    .rq_fail("this fit was given a design matrix, not a formula: it has no terms")
  x$terms
}

# The design matrix of the fit (a sparse dgCMatrix, aliased columns included).
model.matrix.vatel_rq <- function(object, ...) object$x

# "1 coefficient", "2 coefficients": a count with its noun.
.rq_count <- function(n, noun) paste0(n, " ", noun, if (n != 1) "s")
