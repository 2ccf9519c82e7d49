#pragma once

// The program's one F distribution: Boost.Math's, with the program's errors.

namespace sylvara {

/// Upper-tail probability P(F > f) for F on df1 > 0 and df2 > 0 degrees of freedom. Throws
/// RunTimeError when either df is not positive or f is NaN.
double fisherFUpperTail(double f, double df1, double df2);

}  // namespace sylvara
