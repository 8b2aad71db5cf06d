# The text writers called from R directly: Harwell-Boeing files written by
# prtmt_ are read back by Matrix::readHB, and the statistics report of
# lstats_ reaches R's console, so that capture.output() sees it.

# A text of exactly `width` characters, blank-padded on the right.
fixed_width <- function(text, width) {
  stopifnot(nchar(text) <= width)
  formatC(text, width = -width)
}

# The fixed-width text arguments of prtmt_ are passed as raw bytes: exactly
# `width` characters, without terminator (.Fortran passes character strings
# only with a warning that they are not portable).
text_field <- function(text, width) charToRaw(fixed_width(text, width))

# Writes the dgCMatrix `a` (by columns) to `file` with prtmt_; returns what
# .Fortran gives back (value_format as the caller sees it afterwards).
prtmt_file <- function(a, file, value_format = 13L, write_job = 2L, rhs = 0,
                     flags = "  ", type = "RUA", unit = 9L) {
  a <- as(as(a, "generalMatrix"), "CsparseMatrix")
  .Fortran("prtmt_", nrow(a), ncol(a), as.double(a@x), as.integer(a@i + 1L),
           as.integer(a@p + 1L), as.double(rhs), text_field(flags, 2),
           text_field("matrix written by prtmt_", 72), text_field("vatel", 8),
           text_field(type, 3), value_format = as.integer(value_format),
           as.integer(write_job), as.integer(unit), text_field(file, 72),
           PACKAGE = "vatel")
}

hb_file <- function() {
  file <- tempfile(fileext = ".hb")
  if (nchar(file) > 72) file <- file.path("/tmp", basename(file))
  file
}

random_matrix <- function(nrow, ncol, density, seed) {
  set.seed(seed)
  Matrix::rsparsematrix(nrow, ncol, density = density,
                        rand.x = function(n) rnorm(n) * 10^runif(n, -3, 3))
}

test_that("Matrix::readHB reads an exponent-form file back to the matrix", {
  a <- random_matrix(30, 20, 0.2, 1)
  for (digits in c(13L, 17L)) {
    file <- hb_file()
    out <- prtmt_file(a, file, value_format = digits)
    expect_identical(out$value_format, digits)
    back <- Matrix::readHB(file)
    expect_s4_class(back, "dgCMatrix")
    expect_identical(back@Dim, a@Dim)
    expect_identical(back@i, a@i)
    expect_identical(back@p, a@p)
    expect_equal(back@x, a@x, tolerance = 10^(1 - digits))
    unlink(file)
  }
})

test_that("a fixed-form file reads back to the values rounded to its decimals", {
  a <- random_matrix(12, 15, 0.3, 2)
  file <- hb_file()
  out <- prtmt_file(a, file, value_format = 1205L)
  expect_identical(out$value_format, 5L)
  expect_identical(substr(readLines(file)[4], 33, 52),
                   fixed_width("( 4F19.5)", 20))
  back <- Matrix::readHB(file)
  expect_identical(back@i, a@i)
  expect_identical(back@p, a@p)
  expect_equal(back@x, round(a@x, 5), tolerance = 1e-12)
  unlink(file)
})

test_that("right-hand sides, guesses and exact solutions follow the matrix", {
  a <- random_matrix(9, 9, 0.4, 3)
  rhs <- c(seq_len(9) / 4, -seq_len(9), seq_len(9) * 1e5)
  file <- hb_file()
  prtmt_file(a, file, write_job = 3L, rhs = rhs, flags = "GX")
  lines <- readLines(file)
  expect_identical(substr(lines[5], 1, 3), "FGX")
  back <- Matrix::readHB(file)  # skips line 5 and reads the matrix
  expect_equal(as.matrix(back), as.matrix(a), tolerance = 1e-12)

  # The last nine lines are the three blocks of nine values, four per line.
  fields <- unlist(lapply(utils::tail(lines, 9), function(line) {
    substring(line, seq(1, nchar(line), by = 19), seq(19, nchar(line), by = 19))
  }))
  expect_equal(as.numeric(gsub("D", "E", fields)), rhs, tolerance = 1e-12)
})

test_that("a symmetric matrix written as its lower triangle reads back whole", {
  s <- Matrix::forceSymmetric(Matrix::crossprod(random_matrix(10, 10, 0.3, 4)))
  file <- hb_file()
  prtmt_file(Matrix::tril(s), file, type = "RSA")
  back <- Matrix::readHB(file)
  expect_s4_class(back, "dsCMatrix")
  expect_equal(as.matrix(back), as.matrix(s), tolerance = 1e-12)
  unlink(file)
})

test_that("a matrix without entries gives a file with only its pointers", {
  file <- hb_file()
  prtmt_file(Matrix::Matrix(0, 3, 2, sparse = TRUE), file)
  lines <- readLines(file)
  expect_length(lines, 5L)
  expect_identical(lines[2], paste0(formatC(c(1L, 1L, 0L, 0L, 0L), width = 14),
                                    collapse = ""))
  expect_identical(lines[5], "111")
  unlink(file)
})

test_that("a file that cannot be opened is skipped without an error", {
  file <- file.path(tempfile(), "no", "such", "dir.hb")
  expect_silent(out <- prtmt_file(random_matrix(4, 4, 0.5, 5), file,
                                value_format = 1203L))
  expect_identical(out$value_format, 3L)
  expect_false(file.exists(file))
})

test_that("the lstats_ report appears in captured R output", {
  out <- capture.output(invisible(
    .Fortran("lstats_", 3L, c(1L, 3L, 4L, 7L), c(1L, 4L, 7L, 10L), 0L,
             c(1L, 4L, 6L, 9L, 12L, 14L, 15L), 3L, 6L, PACKAGE = "vatel")))
  expect_identical(out, c(
    "  ",
    "   NUMBER OF SUPERNODES               =          3",
    "   NUMBER OF NONZEROS IN L            =         14",
    "   NUMBER OF SUBSCRIPTS IN L          =          9",
    "   LARGEST SUPERNODE BY COLUMNS       =          3",
    "   LARGEST SUPERNODE BY NONZEROS      =          6",
    "   SIZE OF TEMPORARY WORK STORAGE     =          3",
    "   FACTORIZATION OPERATION COUNT      =     3.0000000000D+01",
    "   TRIANGULAR SOLN OPERATION COUNT    =     4.4000000000D+01"))
})
