#pragma once

#include <newmat/newmat.h>

#include <cstddef>
#include <vector>

namespace sylvara {

// The one place where matrix-library calls that can raise are made. The library's exceptions do
// not derive from std::exception; each is turned into a RunTimeError carrying its message.

/// A rows × cols matrix of zeros. Throws RunTimeError when the library cannot allocate it.
NEWMAT::Matrix zeroMatrix(std::size_t rows, std::size_t cols);

/// A copy of the matrix. Throws RunTimeError when it cannot be allocated.
NEWMAT::Matrix copyMatrix(const NEWMAT::Matrix& matrix);

/// A column of n entries, all equal to `value`. Throws RunTimeError when it cannot be allocated.
NEWMAT::ColumnVector filledColumn(std::size_t n, double value);

/// The column as a plain vector (entry i − 1 holds element i).
std::vector<double> toVector(const NEWMAT::ColumnVector& column);

/// A matrix's elements in row-major order.
std::vector<double> toRowMajor(const NEWMAT::Matrix& matrix);

/// Number of rows / columns, as sizes.
std::size_t rowCount(const NEWMAT::GeneralMatrix& matrix);
std::size_t columnCount(const NEWMAT::GeneralMatrix& matrix);

}  // namespace sylvara
