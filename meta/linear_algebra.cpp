#include "meta/linear_algebra.h"

#include <algorithm>
#include <climits>
#include <string>

#include "base/errors.h"

namespace sylvara {

namespace {

int checkedDimension(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) {
    throw RunTimeError("matrix dimension " + std::to_string(n) +
                       " exceeds the matrix library's limit");
  }
  return static_cast<int>(n);
}

[[noreturn]] void rethrowLibraryError() {
  const char* what = NEWMAT::BaseException::what();
  throw RunTimeError(std::string("matrix library: ") + (what != nullptr ? what : "unknown error"));
}

}  // namespace

NEWMAT::Matrix zeroMatrix(std::size_t rows, std::size_t cols) {
  const int r = checkedDimension(rows);
  const int c = checkedDimension(cols);
  try {
    NEWMAT::Matrix m(r, c);
    m = 0.0;
    return m;
  } catch (NEWMAT::BaseException&) {
    rethrowLibraryError();
  }
}

NEWMAT::Matrix copyMatrix(const NEWMAT::Matrix& matrix) {
  NEWMAT::Matrix copy = zeroMatrix(rowCount(matrix), columnCount(matrix));
  std::copy(matrix.Store(), matrix.Store() + rowCount(matrix) * columnCount(matrix), copy.Store());
  return copy;
}

NEWMAT::ColumnVector filledColumn(std::size_t n, double value) {
  const int size = checkedDimension(n);
  try {
    NEWMAT::ColumnVector v(size);
    v = value;
    return v;
  } catch (NEWMAT::BaseException&) {
    rethrowLibraryError();
  }
}

std::vector<double> toVector(const NEWMAT::ColumnVector& column) {
  const std::size_t n = static_cast<std::size_t>(column.Nrows());
  const double* data = column.Store();
  return data != nullptr ? std::vector<double>(data, data + n) : std::vector<double>();
}

std::vector<double> toRowMajor(const NEWMAT::Matrix& matrix) {
  const std::size_t n = rowCount(matrix) * columnCount(matrix);
  const double* data = matrix.Store();
  return data != nullptr ? std::vector<double>(data, data + n) : std::vector<double>();
}

std::size_t rowCount(const NEWMAT::GeneralMatrix& matrix) {
  return static_cast<std::size_t>(matrix.Nrows());
}

std::size_t columnCount(const NEWMAT::GeneralMatrix& matrix) {
  return static_cast<std::size_t>(matrix.Ncols());
}

}  // namespace sylvara
