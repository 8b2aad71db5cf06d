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

# The design (and offset) of newdata for a formula fit.
.rq_new_design <- function(object, newdata) {
  if (!is.data.frame(newdata) && !is.list(newdata))
    .rq_fail("newdata must be a data frame")
  terms <- stats::delete.response(object$terms)
  .rq_check_new_levels(object$xlevels, newdata)
  mf <- stats::model.frame(terms, newdata, na.action = stats::na.pass, xlev = object$xlevels)
  X <- .rq_design_from_frame(terms, mf, object$contrasts)
  fit_names <- rownames(as.matrix(object$coefficients))
  if (!identical(colnames(X), fit_names))
    .rq_fail("the design built from newdata does not have the columns of the fit")
  offset <- stats::model.offset(mf)
  if (!is.null(object$call$offset)) {
    extra <- eval(object$call$offset, newdata, environment(object$terms))
    offset <- if (is.null(offset)) extra else offset + extra
  }
  list(X = X, offset = offset)
}

predict.vatel_rq <- function(object, newdata, ...) {
  if (missing(newdata) || is.null(newdata)) return(stats::fitted(object))
  beta <- as.matrix(object$coefficients)
  beta[is.na(beta)] <- 0
  if (is.null(object$terms)) {
    X <- .rq_design_matrix(newdata)
    if (ncol(X) != nrow(beta))
      .rq_fail("newdata has %d columns but the fit has %d coefficients", ncol(X), nrow(beta))
    offset <- NULL
  } else {
    new <- .rq_new_design(object, newdata)
    X <- new$X
    offset <- new$offset
  }
  out <- as.matrix(X %*% beta)
  if (!is.null(offset)) out <- out + offset
  rownames(out) <- rownames(newdata)
  if (ncol(out) == 1L) stats::setNames(out[, 1L], rownames(out)) else out
}
