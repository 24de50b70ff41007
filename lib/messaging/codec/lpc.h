#pragma once
// Linear prediction: autocorrelation, the Levinson recursion and the
// conversions between reflection and direct form. The predictor polynomial
// is A(z) = 1 + a[1] z^-1 + ... + a[p] z^-p, with a[0] = 1.

namespace nim::codec {

// r[0..order] of x[0..n-1].
void Autocorrelation(const float* x, int n, int order, double* r);

// Solves for a[0..order] and the reflection coefficients k[1..order] (k[0]
// unused). A zero r[0] gives the flat predictor. Returns the prediction error.
double Levinson(const double* r, int order, double* a, double* k);

// a[i] *= gamma^i.
void ExpandBandwidth(double* a, int order, double gamma);

// Reflection coefficients k[1..order] to a[0..order] (the step-up recursion).
void ReflectionToDirect(const float* k, int order, float* a);

// a[0..order] to k[1..order] (the step-down recursion). False when the
// polynomial is not minimum phase; k then holds what was reached.
bool DirectToReflection(const double* a, int order, double* k);

}  // namespace nim::codec
