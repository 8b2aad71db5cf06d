# Inference for sparse quantile-regression fits: covariances of selected
# coefficients by the sandwich ("nid"), iid and xy-pair bootstrap forms,
# and the summary, vcov and confint methods built on them.
#
# Only the coefficients asked for are ever handled: with S the selected
# columns, the sandwich form solves H V = E_S (one sparse Cholesky of H,
# |S| solves) and returns tau (1 - tau) V' J V, an |S| x |S| matrix, so a
# fit with 1e5 group effects never forms a dense p x p inverse.  H and J
# are formed from the design scaled by powers of two (as the fit is), and
# the scaling is undone exactly on the result.

# Hall and Sheather's bandwidth for the difference quotient of the quantile
# function at tau, halved until tau +- h lies inside (0, 1).
.rq_bandwidth <- function(tau, n, alpha = 0.05) {
  z <- stats::qnorm(tau)
  h <- n^(-1 / 3) * stats::qnorm(1 - alpha / 2)^(2 / 3) *
    (1.5 * stats::dnorm(z)^2 / (2 * z^2 + 1))^(1 / 3)
  while (tau - h <= 0 || tau + h >= 1) h <- h / 2
  h
}

# The columns a summary reports by default: every estimated column when
# there are at most `limit` of them (option "vatel.summary_max", 100);
# beyond that only the columns that do not belong to a term holding a
# factor (all columns of a matrix fit), or the first `limit` estimated
# columns when every column belongs to one.
.rq_default_coefs <- function(fit, limit = getOption("vatel.summary_max", 100L)) {
  estimated <- which(!fit$aliased)
  if (length(estimated) <= limit) return(estimated)
  shown <- estimated[!.rq_factor_columns(fit)[estimated]]
  if (length(shown) == 0L) shown <- estimated[seq_len(limit)]
  shown
}

# Whether each column of a formula fit belongs to a term holding a factor.
.rq_factor_columns <- function(fit) {
  p <- NROW(fit$coefficients)
  assign <- fit$assign
  factors <- attr(fit$terms, "factors")
  if (is.null(fit$terms) || is.null(assign) || length(factors) == 0L) return(rep(FALSE, p))
  classes <- attr(fit$terms, "dataClasses")
  is_factor_var <- rownames(factors) %in% names(classes)[classes %in% c("factor", "ordered", "character")]
  factor_term <- colSums(factors[is_factor_var, , drop = FALSE] > 0) > 0
  assign > 0 & factor_term[pmax(assign, 1L)]
}

# The selected coefficients as positions, aliased ones left out.
.rq_select_coefs <- function(fit, coefs) {
  names <- rownames(as.matrix(fit$coefficients))
  if (is.null(coefs)) {
    pos <- .rq_default_coefs(fit)
  } else if (is.character(coefs)) {
    pos <- match(coefs, names)
    if (anyNA(pos))
      .rq_fail("coefs names unknown coefficient(s): %s", paste(coefs[is.na(pos)], collapse = ", "))
  } else if (is.logical(coefs) && length(coefs) == length(names)) {
    pos <- which(coefs)
  } else if (is.numeric(coefs) && all(coefs == round(coefs)) && all(coefs >= 1) &&
             all(coefs <= length(names))) {
    pos <- as.integer(coefs)
  } else {
    .rq_fail("coefs must be coefficient names, positions or a logical vector over the coefficients")
  }
  pos <- pos[!fit$aliased[pos]]
  if (length(pos) == 0L && !is.null(coefs)) .rq_fail("coefs selects no estimated coefficient")
  pos
}

# The design of the fit restricted to its estimated columns, scaled by
# powers of two, with the case weights of its rows.
.rq_inference_design <- function(fit) {
  keep <- which(!fit$aliased)
  rows <- if (is.null(fit$weights)) seq_len(nrow(fit$x)) else which(fit$weights > 0)
  X <- fit$x[rows, keep, drop = FALSE]
  scale <- .rq_power_of_two(.rq_column_max(X))
  list(X = X %*% Matrix::Diagonal(x = 1 / scale), scale = scale, keep = keep, rows = rows,
       w = if (is.null(fit$weights)) rep(1, length(rows)) else fit$weights[rows])
}

# Coefficients of the fit's design at the given tau values (the fit's own
# weights and offset, no constraints), one column per tau.
.rq_refit <- function(fit, taus) {
  prep <- .rq_prepare(fit$x, fit$y, taus, fit$weights, fit$offset, fit$control)
  pieces <- suppressWarnings(.rq_fit_grid(prep))
  vapply(pieces, `[[`, double(ncol(fit$x)), "coefficients")
}

# tau (1 - tau) V' J V with H V = E_S: the sandwich (with H = sum w f x x')
# or, with `density` constant, the iid form.
.rq_sandwich <- function(design, f, tau, sel) {
  X <- design$X
  H <- Matrix::crossprod(X, Matrix::Diagonal(x = design$w * f) %*% X)
  ch <- sparse_chol(Matrix::forceSymmetric(H))
  E <- matrix(0, ncol(X), length(sel))
  E[cbind(sel, seq_along(sel))] <- 1
  V <- solve(ch, E)
  XV <- as.matrix(X %*% V)
  cov <- tau * (1 - tau) * crossprod(XV * sqrt(design$w))
  d <- 1 / design$scale[sel]
  cov * outer(d, d)
}

# Covariances of the selected coefficients at the fit's k-th tau.
# `h` is the bandwidth and `b` the coefficients at tau - h and tau + h.
.rq_cov_asymptotic <- function(fit, design, tau, h, b, sel_full, se) {
  sel <- match(sel_full, design$keep)
  n <- length(design$rows)
  db <- (b[, 2L] - b[, 1L])[design$keep]
  dyhat <- as.vector(fit$x[design$rows, design$keep, drop = FALSE] %*% db)
  if (se == "nid") {
    eps <- .Machine$double.eps^(2 / 3)
    f <- pmax(0, 2 * h / (dyhat - eps))
    cov <- tryCatch(.rq_sandwich(design, f, tau, sel), error = function(e) NULL)
    if (!is.null(cov)) return(structure(cov, form = "nid"))
    warning(sprintf(paste("the local density estimates give a singular matrix H at tau = %g",
                          "(some columns see only zero densities); the iid form is used"), tau),
            call. = FALSE)
  }
  # A constant density 1/s, s the sparsity at the mean design row, makes
  # H = J / s and the sandwich tau (1 - tau) s^2 (X'X)^-1: the iid form.
  sparsity <- sum(design$w * dyhat) / sum(design$w) / (2 * h)
  if (!(is.finite(sparsity) && sparsity > 0))
    .rq_fail("the sparsity estimate at tau = %g is not positive: no iid standard errors", tau)
  structure(.rq_sandwich(design, rep(1 / sparsity, n), tau, sel), form = "iid")
}

# Bootstrap covariances of the selected coefficients at every tau: the
# rows of every replicate are drawn here, in the calling process, before
# any fit runs, so the result depends on the seed only, not on `workers`.
.rq_cov_bootstrap <- function(fit, sel, R, workers) {
  rows <- if (is.null(fit$weights)) seq_len(nrow(fit$x)) else which(fit$weights > 0)
  n <- length(rows)
  draws <- lapply(seq_len(R), function(r) sample.int(n, n, replace = TRUE))
  base_w <- if (is.null(fit$weights)) rep(1, n) else fit$weights[rows]
  offset <- if (is.null(fit$offset)) NULL else fit$offset[rows]
  X <- fit$x[rows, , drop = FALSE]
  attr(X, "empty_aliased") <- attr(fit$x, "empty_aliased")
  y <- fit$y[rows]
  one <- function(r) {
    w <- base_w * tabulate(draws[[r]], n)
    b <- tryCatch(suppressWarnings({
      prep <- .rq_prepare(X, y, fit$tau, w, offset, fit$control)
      vapply(.rq_fit_grid(prep), `[[`, double(ncol(X)), "coefficients")
    }), error = function(e) matrix(NA_real_, ncol(X), length(fit$tau)))
    b[sel, , drop = FALSE]
  }
  cores <- if (.Platform$OS.type == "windows") 1L else workers
  reps <- parallel::mclapply(seq_len(R), one, mc.cores = cores)
  failed <- vapply(reps, function(b) anyNA(b), NA)
  if (all(failed)) .rq_fail("every bootstrap replicate failed (e.g. an empty column in every resample)")
  if (any(failed))
    warning(sprintf(paste("%d of %d bootstrap replicates could not be fitted (a column without",
                          "entries or an aliased column in the resample) and are left out"),
                    sum(failed), R), call. = FALSE)
  lapply(seq_along(fit$tau), function(k) {
    B <- do.call(rbind, lapply(reps[!failed], function(b) b[, k]))
    structure(stats::cov(B), form = "boot")
  })
}

.rq_check_se <- function(se, R, workers) {
  se <- match.arg(se, c("nid", "iid", "boot"))
  if (!is.numeric(R) || length(R) != 1L || R < 2 || R != round(R))
    .rq_fail("R must be a whole number of bootstrap replicates, at least 2")
  if (!is.numeric(workers) || length(workers) != 1L || workers < 1 || workers != round(workers))
    .rq_fail("workers must be a whole number of worker processes, at least 1")
  list(se = se, R = as.integer(R), workers = as.integer(workers))
}

# Covariance matrices of the selected coefficients, one per tau, named.
.rq_covariances <- function(fit, se, coefs, R, workers) {
  opts <- .rq_check_se(se, R, workers)
  sel <- .rq_select_coefs(fit, coefs)
  names <- rownames(as.matrix(fit$coefficients))[sel]
  covs <- if (opts$se == "boot") {
    .rq_cov_bootstrap(fit, sel, opts$R, opts$workers)
  } else {
    # Every tau +- h of the grid in one refit: one working design and one
    # pattern analysis for all of them.
    design <- .rq_inference_design(fit)
    # Case weights count as replications of their rows.
    h <- vapply(fit$tau, .rq_bandwidth, 0, n = sum(design$w))
    k <- length(fit$tau)
    b <- .rq_refit(fit, c(fit$tau - h, fit$tau + h))
    lapply(seq_len(k), function(j) .rq_cov_asymptotic(fit, design, fit$tau[j], h[j],
                                                     b[, c(j, k + j), drop = FALSE], sel,
                                                     opts$se))
  }
  lapply(covs, function(cov) {
    form <- attr(cov, "form")
    cov <- as.matrix(cov)
    dimnames(cov) <- list(names, names)
    attr(cov, "positions") <- sel
    attr(cov, "form") <- form  # the form used, iid where the sandwich failed
    cov
  })
}

summary.vatel_rq <- function(object, se = c("nid", "iid", "boot"), coefs = NULL, R = 200L,
                             workers = 1L, ...) {
  .rq_warn_dots("summary()", ...)
  se <- match.arg(se)
  covs <- .rq_covariances(object, se, coefs, R, workers)
  beta <- as.matrix(object$coefficients)
  tables <- lapply(seq_along(object$tau), function(k) {
    est <- beta[attr(covs[[k]], "positions"), k]
    err <- sqrt(diag(covs[[k]]))
    z <- est / err
    cbind(Estimate = est, "Std. Error" = err, "z value" = z,
          "Pr(>|z|)" = 2 * stats::pnorm(-abs(z)))
  })
  names(tables) <- paste0("tau=", format(object$tau))
  structure(list(coefficients = tables, tau = object$tau, se = se,
                 se_used = vapply(covs, function(cov) attr(cov, "form"), ""), n = object$n,
                 p = object$p, objective = object$objective, iterations = object$iterations,
                 converged = object$converged, call = object$call,
                 shown = nrow(tables[[1L]]), total = NROW(object$coefficients),
                 aliased = sum(object$aliased), chosen = !is.null(coefs)),
            class = "summary.vatel_rq")
}

print.summary.vatel_rq <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  form <- .rq_form_description(x)
  if (!is.null(x$call))
    cat("Call: ", paste(deparse(x$call, width.cutoff = 500L), collapse = " "), "\n", sep = "")
  cat(.rq_count(x$n, "observation"), ", ", .rq_count(x$p, "coefficient"), sep = "")
  if (x$aliased > 0L) cat(" (", x$aliased, " aliased, left out)", sep = "")
  cat("; standard errors: ", form, "\n", sep = "")
  hidden <- x$total - x$aliased - x$shown
  if (hidden > 0L)
    cat("Showing ", x$shown, " of ", .rq_count(x$total - x$aliased, "estimated coefficient"),
        if (isFALSE(x$chosen)) paste0(" (", hidden, " hidden: choose them with coefs =)"), "\n",
        sep = "")
  for (k in seq_along(x$tau)) {
    cat("\ntau = ", format(x$tau[k]), ": objective ", format(x$objective[k], digits = digits),
        ", ", x$iterations[k], " iterations", if (!x$converged[k]) " (NOT converged)", "\n",
        sep = "")
    stats::printCoefmat(x$coefficients[[k]], digits = digits, P.values = TRUE,
                        has.Pvalue = TRUE, signif.legend = k == length(x$tau))
  }
  invisible(x)
}

# The standard-error form a summary used, per tau when they differ (the
# sandwich falls back to the iid form where H is singular).
.rq_form_description <- function(x) {
  label <- function(se) switch(se, nid = "sandwich (local densities, Hall-Sheather bandwidth)",
                               iid = "iid", boot = "xy-pair bootstrap")
  used <- if (is.null(x$se_used)) rep(x$se, length(x$tau)) else x$se_used
  if (all(used == used[1L])) return(label(used[1L]))
  parts <- vapply(unique(used), function(se)
    sprintf("%s at tau = %s", label(se), paste(format(x$tau[used == se]), collapse = ", ")), "")
  paste(parts, collapse = "; ")
}

coef.summary.vatel_rq <- function(object, ...) {
  if (length(object$coefficients) == 1L) object$coefficients[[1L]] else object$coefficients
}

vcov.vatel_rq <- function(object, se = c("nid", "iid", "boot"), coefs = NULL, R = 200L,
                          workers = 1L, ...) {
  .rq_warn_dots("vcov()", ...)
  covs <- lapply(.rq_covariances(object, match.arg(se), coefs, R, workers),
                 function(cov) `attr<-`(`attr<-`(cov, "positions", NULL), "form", NULL))
  if (length(covs) == 1L) covs[[1L]] else stats::setNames(covs, paste0("tau=", format(object$tau)))
}

confint.vatel_rq <- function(object, parm = NULL, level = 0.95, se = c("nid", "iid", "boot"),
                             R = 200L, workers = 1L, ...) {
  .rq_warn_dots("confint()", ...)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    .rq_fail("level must be a single number strictly between 0 and 1")
  covs <- .rq_covariances(object, match.arg(se), parm, R, workers)
  beta <- as.matrix(object$coefficients)
  z <- stats::qnorm(1 - (1 - level) / 2)
  labels <- paste(format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE,
                         scientific = FALSE, digits = 3L), "%")
  out <- lapply(seq_along(covs), function(k) {
    est <- beta[attr(covs[[k]], "positions"), k]
    err <- sqrt(diag(covs[[k]]))
    ci <- cbind(est - z * err, est + z * err)
    dimnames(ci) <- list(rownames(covs[[k]]), labels)
    ci
  })
  if (length(out) == 1L) out[[1L]] else stats::setNames(out, paste0("tau=", format(object$tau)))
}
