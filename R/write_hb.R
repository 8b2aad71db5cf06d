# Harwell-Boeing files written by the library's writer prtmt_.
#
# prtmt_ reads its text arguments as fixed-width character fields without a
# terminator (title 72, key 8, type 3, guess flags 2, file name 72).  They
# are passed as raw vectors of exactly that many bytes, so the routine never
# reads past an R string and .Fortran passes no character data (which it
# would do only with a portability warning).  The value format is one
# integer: v <= 99 writes values in the exponent form D(v+6).v with v
# significant digits, 100 a + b the fixed form F(a+b+2).b with a digits
# before the point and b after it.

# A text field of exactly `width` bytes: ASCII only (other characters become
# "?"), control characters blanked, truncated or blank-padded on the right.
.hb_text_field <- function(text, width, arg) {
  if (!is.character(text) || length(text) != 1L || is.na(text))
    stop(sprintf("'%s' must be a single character string", arg), call. = FALSE)
  codes <- utf8ToInt(enc2utf8(text))
  if (anyNA(codes))  # not valid UTF-8: each byte beyond ASCII becomes "?"
    codes <- utf8ToInt(iconv(text, "", "ASCII", sub = "?"))
  codes[codes > 127L] <- 63L
  codes[codes < 32L | codes == 127L] <- 32L
  codes <- c(codes, rep.int(32L, width))[seq_len(width)]
  as.raw(codes)
}

# The Harwell-Boeing type code that describes x: real or pattern, then
# symmetric, unsymmetric (square) or rectangular, assembled.
.hb_default_type <- function(x) {
  values <- if (is(x, "nMatrix")) "P" else "R"
  shape <- if (is(x, "symmetricMatrix")) "S" else if (nrow(x) == ncol(x)) "U" else "R"
  paste0(values, shape, "A")
}

.hb_check_type <- function(type) {
  if (!is.character(type) || length(type) != 1L || is.na(type) ||
      !grepl("^[RCP][SUHZR][AE]$", toupper(type)))
    stop(paste("'type' must be a three-letter Harwell-Boeing code such as \"RUA\",",
               "\"RSA\" or \"PUA\""), call. = FALSE)
  if (toupper(substr(type, 1L, 1L)) == "C")
    stop("'type' says complex values, which cannot be written from R's real matrices",
         call. = FALSE)
  if (toupper(substr(type, 3L, 3L)) == "E")
    stop("'type' says elemental storage; only assembled matrices (\"..A\") are written",
         call. = FALSE)
  type
}

# A type that stores only the lower triangle must describe x: symmetric
# (S, and H, which for real values is the same) or skew-symmetric (Z).
.hb_check_symmetry <- function(columns, shape) {
  if (nrow(columns) != ncol(columns))
    stop(sprintf("'type' says %s, but 'x' is not square",
                 if (shape == "Z") "skew-symmetric" else "symmetric"), call. = FALSE)
  mirror <- Matrix::t(columns)
  difference <- if (shape == "Z") columns + mirror else columns - mirror
  if (length(Matrix::drop0(difference)@x) > 0L)
    stop(sprintf(paste("'type' says %s, but 'x' is not; only its lower triangle",
                       "would be written"),
                 if (shape == "Z") "skew-symmetric" else "symmetric"), call. = FALSE)
}

# The value-format code of prtmt_ from `digits` or `fixed`.
.hb_value_format <- function(digits, fixed) {
  whole <- function(v) is.numeric(v) && all(is.finite(v)) && all(v == round(v))
  if (!is.null(fixed)) {
    if (!(whole(fixed) && length(fixed) == 2L && fixed[1L] >= 1 && fixed[2L] >= 0 &&
          fixed[2L] <= 99 && sum(fixed) <= 78))
      stop(paste("'fixed' must be two whole numbers c(before, after): the digits",
                 "before and after the decimal point, at least 1 before, at most 99",
                 "after and 78 in all"), call. = FALSE)
    return(as.integer(100L * fixed[1L] + fixed[2L]))
  }
  if (!(whole(digits) && length(digits) == 1L && digits >= 1 && digits <= 74))
    stop("'digits' must be a whole number of significant digits from 1 to 74",
         call. = FALSE)
  as.integer(digits)
}

# Right-hand sides, guesses or exact solutions as a double matrix of n rows
# and `k` columns (k = NULL: any number of columns).
.hb_vectors <- function(v, n, k, arg) {
  if (is.null(v)) return(NULL)
  if (is(v, "Matrix")) v <- as.matrix(v)
  if (!is.numeric(v))
    stop(sprintf("'%s' must be a numeric vector or matrix", arg), call. = FALSE)
  if (is.null(dim(v))) v <- matrix(v, ncol = 1L)
  if (nrow(v) != n)
    stop(sprintf("'%s' has %d rows (or entries) but x has %d rows", arg, nrow(v), n),
         call. = FALSE)
  if (!is.null(k) && ncol(v) != k)
    stop(sprintf("'%s' has %d columns but 'rhs' has %d", arg, ncol(v), k), call. = FALSE)
  if (ncol(v) == 0L)
    stop(sprintf("'%s' has no columns", arg), call. = FALSE)
  if (any(!is.finite(v)))
    stop(sprintf("'%s' contains NA, NaN or infinite values", arg), call. = FALSE)
  storage.mode(v) <- "double"
  v
}

# Values that the exponent form writes with a three-digit exponent: the
# form is 0.d...dD+ee, so the exponent is one more than that of the value
# rounded to `digits` digits in scientific notation, and it has three digits
# when that is 100 or more in magnitude.
.hb_three_digit_exponents <- function(values, digits) {
  candidates <- values[values != 0 & (abs(values) >= 1e98 | abs(values) < 1e-98)]
  if (length(candidates) == 0L) return(0L)
  written <- sprintf("%.*e", as.integer(digits) - 1L, candidates)
  exponent <- as.integer(sub(".*e", "", written)) + 1L
  sum(abs(exponent) >= 100L)
}

# An output file that R can open for writing; the path as prtmt_ gets it.
.hb_output_path <- function(file) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file))
    stop("'file' must be a single file name", call. = FALSE)
  path <- path.expand(file)
  if (dir.exists(path))
    stop(sprintf("'file' (%s) is a directory", file), call. = FALSE)
  con <- tryCatch(suppressWarnings(base::file(path, open = "w")),
                  error = function(e) NULL)
  if (is.null(con))
    stop(sprintf("cannot open 'file' (%s) for writing", file), call. = FALSE)
  close(con)
  path
}

# The name prtmt_ writes to: the path itself when it fits the 72-byte field
# as plain ASCII without trailing blanks, else a short temporary file.
.hb_native_path <- function(path) {
  fits <- function(p) nchar(p, type = "bytes") <= 72L && !grepl(" $", p) &&
    identical(iconv(p, "", "ASCII"), p)
  if (fits(path)) return(path)
  short <- tempfile("hb", fileext = ".rua")
  if (!fits(short))
    stop(paste("'file' is longer than 72 bytes (or not ASCII) and the temporary",
               "directory is too; write to a shorter path"), call. = FALSE)
  short
}

write_hb <- function(x, file, title = "", key = "", type = NULL, digits = 13L,
                     fixed = NULL, rhs = NULL, guess = NULL, exact = NULL) {
  if (!(is(x, "Matrix") || (is.matrix(x) && (is.numeric(x) || is.logical(x)))))
    stop(sprintf("'x' must be a numeric matrix or a Matrix, not %s", class(x)[1L]),
         call. = FALSE)
  if (is.null(type)) type <- .hb_default_type(x)
  type <- .hb_check_type(type)
  pattern_only <- toupper(substr(type, 1L, 1L)) == "P"
  lower_only <- toupper(substr(type, 2L, 2L)) %in% c("S", "H", "Z")
  if (nrow(x) >= 1e9 || ncol(x) >= 1e9)
    stop("'x' has a billion rows or columns or more, which the index fields cannot hold",
         call. = FALSE)
  columns <- as(as(as(x, "dMatrix"), "generalMatrix"), "CsparseMatrix")
  if (lower_only) {
    .hb_check_symmetry(columns, toupper(substr(type, 2L, 2L)))
    columns <- as(Matrix::tril(columns), "generalMatrix")
  }
  if (length(columns@i) == 0L)
    stop("'x' has no stored entries; a Harwell-Boeing file needs at least one",
         call. = FALSE)
  if (!pattern_only && any(!is.finite(columns@x)))
    stop("'x' contains NA, NaN or infinite values", call. = FALSE)
  value_format <- .hb_value_format(digits, fixed)

  rhs <- .hb_vectors(rhs, nrow(x), NULL, "rhs")
  if (is.null(rhs) && (!is.null(guess) || !is.null(exact)))
    stop("'guess' and 'exact' are written only together with 'rhs'", call. = FALSE)
  guess <- .hb_vectors(guess, nrow(x), ncol(rhs), "guess")
  exact <- .hb_vectors(exact, nrow(x), ncol(rhs), "exact")
  if (pattern_only && !is.null(rhs))
    stop("a pattern file (type \"P..\") holds no values, so no 'rhs' either",
         call. = FALSE)
  write_job <- if (pattern_only) 1L else 2L + if (is.null(rhs)) 0L else ncol(rhs)
  flags <- paste0(if (is.null(guess)) " " else "G", if (is.null(exact)) " " else "X")
  vectors <- c(rhs, guess, exact)
  if (length(vectors) == 0L) vectors <- 0

  written <- c(if (!pattern_only) columns@x, if (!is.null(rhs)) vectors)
  if (length(written) == 0L) {
    # a pattern file: no values, no value format
  } else if (is.null(fixed)) {
    wide <- .hb_three_digit_exponents(written, value_format)
    if (wide > 0L)
      warning(sprintf(paste("%d value(s) have a decimal exponent of three digits,",
                            "written as the format specifies without the letter D",
                            "(e.g. 0.1234+100); Matrix::readHB reads them as NA"), wide),
              call. = FALSE)
  } else if (any(abs(round(written, fixed[2L])) >= 10^fixed[1L])) {
    warning(sprintf(paste("some values do not fit the fixed format with %d digits",
                          "before the point and are written as asterisks"), fixed[1L]),
            call. = FALSE)
  }

  path <- .hb_output_path(file)
  native <- .hb_native_path(path)
  .Fortran("prtmt_", nrow(columns), ncol(columns), as.double(columns@x),
           as.integer(columns@i + 1L), as.integer(columns@p + 1L), as.double(vectors),
           .hb_text_field(flags, 2L, "guess flags"), .hb_text_field(title, 72L, "title"),
           .hb_text_field(key, 8L, "key"), .hb_text_field(toupper(type), 3L, "type"),
           value_format, write_job, 9L, .hb_text_field(native, 72L, "file"),
           PACKAGE = "vatel")
  if (!identical(native, path)) {
    moved <- file.copy(native, path, overwrite = TRUE)
    unlink(native)
    if (!moved) stop(sprintf("could not write 'file' (%s)", file), call. = FALSE)
  }
  if (is.na(file.size(path)) || file.size(path) == 0)
    stop(sprintf("writing 'file' (%s) failed", file), call. = FALSE)
  invisible(path)
}
