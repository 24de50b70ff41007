/*
 * Provides the linear prediction steps: autocorrelation, the Levinson recursion, bandwidth
 * expansion and conversion between direct and reflection coefficients. Here a[0] is 1, and k[i]
 * equals the last coefficient of the order-i predictor. Orders must not exceed kOrder, the size of
 * the work arrays.
 */
#include "messaging/codec/lpc.h"

#include <cmath>

#include "messaging/codec/celp_constants.h"

namespace nim::codec {

void Autocorrelation(const float* x, int n, int order, double* r) {
  for (int lag = 0; lag <= order; ++lag) {
    double sum = 0.0;
    for (int i = lag; i < n; ++i) sum += static_cast<double>(x[i]) * x[i - lag];
    r[lag] = sum;
  }
}

double Levinson(const double* r, int order, double* a, double* k) {
  for (int i = 0; i <= order; ++i) {
    a[i] = i == 0 ? 1.0 : 0.0;
    k[i] = 0.0;
  }
  double error = r[0];
  // Silence leaves the predictor at 1 followed by zeros.
  if (error <= 0.0) return 0.0;
  double previous[kOrder + 1];
  for (int i = 1; i <= order; ++i) {
    double acc = r[i];
    for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
    // With r = 1, 0.5 the first k is -0.5 and the error falls to 0.75.
    const double ki = -acc / error;
    k[i] = ki;
    for (int j = 0; j < i; ++j) previous[j] = a[j];
    for (int j = 1; j < i; ++j) a[j] = previous[j] + ki * previous[i - j];
    a[i] = ki;
    error *= (1.0 - ki * ki);
    if (error <= 0.0) {
      // A singular system: keep what is stable and stop.
      for (int j = i + 1; j <= order; ++j) k[j] = 0.0;
      return 0.0;
    }
  }
  return error;
}

// Pulls the poles inward by gamma; 0.9941 scales a[10] by about 0.943.
void ExpandBandwidth(double* a, int order, double gamma) {
  double factor = gamma;
  for (int i = 1; i <= order; ++i) {
    a[i] *= factor;
    factor *= gamma;
  }
}

void ReflectionToDirect(const float* k, int order, float* a) {
  float previous[kOrder + 1];
  a[0] = 1.0f;
  for (int i = 1; i <= order; ++i) a[i] = 0.0f;
  for (int i = 1; i <= order; ++i) {
    // The update reads from both ends, so it needs the old values.
    for (int j = 0; j < i; ++j) previous[j] = a[j];
    for (int j = 1; j < i; ++j) a[j] = previous[j] + k[i] * previous[i - j];
    a[i] = k[i];
  }
}

bool DirectToReflection(const double* a, int order, double* k) {
  double current[kOrder + 1];
  double next[kOrder + 1];
  for (int i = 0; i <= order; ++i) current[i] = a[i];
  for (int i = order; i >= 1; --i) {
    const double ki = current[i];
    k[i] = ki;
    // At magnitude 1 or more the filter is unstable or the scale divides by zero. Lower entries of
    // k are then left unwritten.
    if (std::fabs(ki) >= 1.0) return false;
    const double scale = 1.0 / (1.0 - ki * ki);
    for (int j = 1; j < i; ++j) next[j] = (current[j] - ki * current[i - j]) * scale;
    for (int j = 1; j < i; ++j) current[j] = next[j];
  }
  return true;
}

}  // namespace nim::codec
