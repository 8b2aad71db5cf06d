\name{write_hb}
\alias{write_hb}
\title{Write a Sparse Matrix to a Harwell-Boeing File}
\description{
  Writes a matrix, with optional right-hand sides, initial guesses and
  exact solutions, to a text file in the Harwell-Boeing sparse-matrix
  exchange format, by the package's writer \code{prtmt_}.
}
\usage{
write_hb(x, file, title = "", key = "", type = NULL, digits = 13L,
         fixed = NULL, rhs = NULL, guess = NULL, exact = NULL)
}
\arguments{
  \item{x}{a \pkg{Matrix} object (sparse or dense, general, symmetric,
    triangular, diagonal or pattern) or a numeric or logical base matrix,
    with at least one stored entry.}
  \item{file}{the name of the file to write; an existing file is replaced.}
  \item{title}{the title (line 1, columns 1 to 72).}
  \item{key}{the key (line 1, columns 73 to 80).}
  \item{type}{the three-letter type code: \code{"R"} (real) or \code{"P"}
    (pattern), then \code{"U"} (unsymmetric), \code{"R"} (rectangular),
    \code{"S"} (symmetric), \code{"H"} (Hermitian, for real values the same
    as symmetric) or \code{"Z"} (skew-symmetric), then \code{"A"}
    (assembled).  By default \code{"P"} for a pattern matrix and \code{"R"}
    otherwise; \code{"S"} for a symmetric \pkg{Matrix}, \code{"U"} for
    other square and \code{"R"} for rectangular matrices.  For
    \code{"S"}, \code{"H"} and \code{"Z"} only the lower triangle is
    written, and \code{x} must be symmetric (skew-symmetric for
    \code{"Z"}); a pattern file holds no values.}
  \item{digits}{the number of significant digits of the exponent form,
    1 to 74: values are written as \code{0.}\emph{d...d}\code{D+}\emph{ee}
    in fields of \code{digits + 6} columns (format \code{Dw.d}).}
  \item{fixed}{instead of \code{digits}, the fixed form: \code{c(before,
    after)}, the numbers of digits before and after the decimal point
    (format \code{Fw.d} with \code{w = before + after + 2}); at least 1
    before, at most 99 after and 78 in all.}
  \item{rhs}{right-hand sides: a vector of \code{nrow(x)} values or a
    matrix with \code{nrow(x)} rows, one column per right-hand side.}
  \item{guess, exact}{initial guesses and exact solutions, of the shape of
    \code{rhs}; written only together with \code{rhs}.}
}
\details{
  The file has the four header lines of the format (a fifth when
  right-hand sides are written), then the column pointers, the row
  indices, the values, the right-hand sides, the guesses and the exact
  solutions, each block starting on a new line.  The writer chooses the
  integer formats from the sizes of the numbers and writes every format
  into the header; the value format also serves the right-hand sides.

  The text fields have fixed widths: \code{title} and \code{key} are
  truncated or blank-padded to 72 and 8 characters; characters outside
  ASCII become \code{"?"} and control characters (line breaks, say)
  blanks.  The routine is handed exactly that many bytes.  A \code{file}
  name longer than the 72 bytes of the routine's file-name field is
  written through a temporary file.  An unwritable \code{file} is an
  error before anything is written.

  \emph{Readers.} In the exponent form a value whose decimal exponent has
  three digits (magnitude about \eqn{10^{99}}{1e99} or more, or below
  \eqn{10^{-99}}{1e-99}) is written, as the format notation specifies,
  with the sign and three exponent digits in place of the letter \code{D}
  (for example \code{0.1500+201}).  \code{\link[Matrix]{readHB}} of
  \pkg{Matrix} reads such values as \code{NA}; \code{write_hb} warns when it
  writes any.  In the fixed form values too large for the field are
  written as asterisks, with a warning.  \code{readHB} reads only
  real-valued files (types \code{"R.."}), not pattern files, and ignores
  right-hand sides.
}
\value{
  The path of the file written, invisibly.
}
\seealso{
  \code{\link[Matrix]{readHB}} in \pkg{Matrix}, which reads these files.
}
\examples{
A <- Matrix::sparseMatrix(i = c(1, 2, 3, 3), j = c(1, 2, 1, 3),
                          x = c(4, -1.5, 2, 1e-3))
file <- tempfile(fileext = ".rua")
write_hb(A, file, title = "a small example", key = "EX1")
writeLines(readLines(file))
Matrix::readHB(file)

# fixed-point values with a right-hand side and an exact solution
write_hb(A, file, fixed = c(2, 4), rhs = c(1, 2, 3), exact = c(0.25, -1, 2.5))
writeLines(readLines(file))
unlink(file)
}
\keyword{file}
