# Predictions of a sparse quantile-regression fit at new data: for a
# formula fit the new design is built from the fit's terms, factor levels
# and contrasts, coded as the fit's own design was; for a matrix fit
# newdata is a design matrix of the same columns.

# Levels of the fit's factors that newdata holds but the fit never saw.
.rq_check_new_levels <- function(xlevels, newdata) {
  for (name in names(xlevels)) {
    if (!name %in% names(newdata)) next
    values <- newdata[[name]]
    seen <- as.character(values[!is.na(values)])
    unseen <- setdiff(unique(seen), xlevels[[name]])
    if (length(unseen) > 0L)
      .rq_fail("newdata has level(s) %s of factor %s that the fit has not seen",
               paste(sprintf("'%s'", utils::head(unseen, 5L)), collapse = ", "), name)
  }
}

# The design (and offset) of the complete rows of newdata for a formula
# fit; `complete` marks them (rows with a missing value predict NA).
.rq_new_design <- function(object, newdata) {
  if (!is.data.frame(newdata) && !is.list(newdata))
    .rq_fail("newdata must be a data frame")
  terms <- stats::delete.response(object$terms)
  .rq_check_new_levels(object$xlevels, newdata)
  mf <- stats::model.frame(terms, newdata, na.action = stats::na.pass, xlev = object$xlevels)
  rows <- nrow(mf)
  offset <- .rq_new_offset(object, mf, newdata)
  complete <- stats::complete.cases(mf)
  if (!is.null(offset)) complete <- complete & !is.na(offset)
  if (!any(complete)) return(list(X = NULL, offset = NULL, complete = complete))
  mf <- mf[complete, , drop = FALSE]
  X <- .rq_design_from_frame(terms, mf, object$contrasts)
  fit_names <- rownames(as.matrix(object$coefficients))
  if (!identical(colnames(X), fit_names))
    .rq_fail("the design built from newdata does not have the columns of the fit")
  list(X = X, offset = if (!is.null(offset)) offset[complete], complete = complete)
}

# The offset of newdata: offset() terms of the formula plus the fit's
# `offset` argument evaluated in newdata, as predict.lm takes them; newdata
# must hold what the offset is computed from.
.rq_new_offset <- function(object, mf, newdata) {
  offset <- stats::model.offset(mf)
  if (!is.null(object$call$offset)) {
    expr <- object$call$offset
    extra <- tryCatch(eval(expr, newdata, environment(object$terms)), error = function(e)
      .rq_fail("the fit has offset = %s, which cannot be evaluated in newdata: %s",
               deparse(expr)[1L], conditionMessage(e)))
    if (!is.numeric(extra) || length(extra) != nrow(mf))
      .rq_fail(paste("the fit has offset = %s: it gives %d value(s) for the %d row(s) of newdata;",
                     "newdata must hold the variables the offset is computed from"),
               deparse(expr)[1L], length(extra), nrow(mf))
    offset <- if (is.null(offset)) extra else offset + extra
  }
  offset
}

predict.vatel_rq <- function(object, newdata, ...) {
  .rq_warn_dots("predict()", ...)
  if (missing(newdata) || is.null(newdata)) return(stats::fitted(object))
  beta <- as.matrix(object$coefficients)
  beta[is.na(beta)] <- 0
  if (is.null(object$terms)) {
    X <- .rq_design_matrix(newdata, "newdata")
    if (ncol(X) != nrow(beta))
      .rq_fail("newdata has %d columns but the fit has %d coefficients", ncol(X), nrow(beta))
    offset <- NULL
    complete <- rep(TRUE, nrow(X))
  } else {
    new <- .rq_new_design(object, newdata)
    X <- new$X
    offset <- new$offset
    complete <- new$complete
  }
  out <- matrix(NA_real_, length(complete), ncol(beta), dimnames = list(NULL, colnames(beta)))
  if (any(complete)) {
    part <- as.matrix(X %*% beta)
    if (!is.null(offset)) part <- part + offset
    out[complete, ] <- part
  }
  rownames(out) <- rownames(newdata)
  if (ncol(out) == 1L) stats::setNames(out[, 1L], rownames(out)) else out
}
